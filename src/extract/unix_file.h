// Unix output files: modes, creation, finishing, times.
#pragma once

#include <cstdint>

int mapattr();
int open_outfile();
void close_outfile();
int32_t dos_to_unix_time(unsigned date, unsigned time);
int check_for_newer(const char *path);
