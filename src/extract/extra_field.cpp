// PLACEHOLDER: replaced by the real module.
#include "extract/extra_field.h"
#include "driver/globals.h"
int test_extra_field(const uint8_t *, unsigned) { return 2; }
int test_ea_block(const uint8_t *, unsigned) { return 2; }
int memextract(uint8_t *, uint32_t, const uint8_t *, uint32_t) { return 2; }
