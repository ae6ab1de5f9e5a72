// Terminal height, raw key reads, echo control and the fatal-signal handler.
#pragma once

// What zgetch returns when no byte could be read (end of input or a read
// error); it lies outside the range of the signed char values of real keys.
constexpr int ZGETCH_NONE = -256;

int screenlines();
int zgetch(int f);
void Echoff(int f);
void Echon();
[[noreturn]] void handler(int sig);
