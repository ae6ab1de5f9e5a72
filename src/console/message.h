// The message function, the built-in pager and the unused input callback.
#pragma once

#include <cstdint>

struct Globals;

int KlpMessagePrnt(Globals *pG, uint8_t *buf, uint32_t len, int flags);
void KlpMorePause(Globals *pG, const char *prompt, int flag);
int KlpInput(Globals *pG, uint8_t *buf, int *size, int flag);
