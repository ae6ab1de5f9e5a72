// PLACEHOLDER: replaced by the real module.
#include "extract/crc32.h"
#include "driver/globals.h"
uint32_t crc32(uint32_t, const uint8_t *, size_t) { return 0; }
const uint32_t *get_crc_table() { return nullptr; }
