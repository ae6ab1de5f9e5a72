// The message function, the built-in pager and the unused input callback.
#pragma once

#include <cstdint>

struct Globals;

int KlpMessagePrnt(Globals *pG, uint8_t *buf, uint32_t len, int flags);
void KlpMorePause(Globals *pG, const char *prompt, int flag);

// Turns -M off when standard output is not a terminal.
void settle_pager();

// The run's exit status: result, raised to 50 when standard output failed.
int with_output_status(int result);

int KlpInput(Globals *pG, uint8_t *buf, int *size, int flag);
