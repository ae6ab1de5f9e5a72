// PLACEHOLDER: replaced by the real module.
#include "extract/sink.h"
#include "driver/globals.h"
int flush(uint8_t *, uint32_t, int) { return 50; }
int memflush(const uint8_t *, uint32_t) { return 50; }
