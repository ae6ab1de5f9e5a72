// PLACEHOLDER: replaced by the real module.
#include "console/message.h"
#include "driver/globals.h"
int KlpMessagePrnt(Globals *, uint8_t *, uint32_t, int) { return 0; }
void KlpMorePause(Globals *, const char *, int) {}
int KlpInput(Globals *, uint8_t *, int *size, int) { *size = 0; return 0; }
