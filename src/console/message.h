// The message function, the built-in pager and the unused input callback.
#pragma once

#include <cstdint>

struct Globals;

int KlpMessagePrnt(Globals *pG, uint8_t *buf, uint32_t len, int flags);
void KlpMorePause(Globals *pG, const char *prompt, int flag);

// Turns -M off when standard output is not a terminal.
void settle_pager();

// Switches on collecting texts for descriptors that are no terminal (see
// message.cpp); what waits is written at exit() too.
void start_coalescing();

// Writes the texts that wait; called before anything else writes to
// standard output or standard error.
void flush_output();

// The same for the signal handler: write() only, a failure not reported.
void flush_output_at_signal();

// The run's exit status, after what waits was written: result, raised to
// 50 when standard output failed.
int with_output_status(int result);

int KlpInput(Globals *pG, uint8_t *buf, int *size, int flag);
