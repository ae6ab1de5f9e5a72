// Lystrel one-line member entries and the time text of all its formats.
#pragma once

#include <cstdint>

int ly_member_line();

// out[0] == 1 on entry selects UTC for a Unix time, else local time.
char *ly_time_text(unsigned date, unsigned time, const int32_t *unix_time, char *out);
