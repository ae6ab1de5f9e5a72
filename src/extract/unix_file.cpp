// PLACEHOLDER: replaced by the real module.
#include "extract/unix_file.h"
#include "driver/globals.h"
int mapattr() { return 0; }
int open_outfile() { return 1; }
void close_outfile() {}
int32_t dos_to_unix_time(unsigned, unsigned) { return 0; }
int check_for_newer(const char *) { return -1; }
