// PLACEHOLDER: replaced by the real module.
#include "archive/input.h"
#include "driver/globals.h"
int open_input_file() { return 1; }
unsigned readbuf(uint8_t *, unsigned) { return 0; }
int readbyte() { return -1; }
void defer_leftover_input() {}
void undefer_input() {}
int seek_archive(int32_t) { return 51; }
