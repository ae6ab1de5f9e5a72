// Terminal height, raw key reads, echo control and the fatal-signal handler.
#pragma once

// What zgetch returns when no byte could be read (end of input or a read
// error); it lies outside the range of the signed char values of real keys.
constexpr int ZGETCH_NONE = -256;

struct termios;

// Reads the modes of fd into now and, unless a change is already in force,
// records them as the state to return to.  False when fd is no terminal.
bool save_terminal(int fd, struct termios *now);
// Puts back exactly the recorded modes, if any; safe in a signal handler.
void restore_terminal();

int screenlines();
int zgetch(int f);
// Echo off on f (the modes are saved first); Echon restores them.
void Echoff(int f);
void Echon();
[[noreturn]] void handler(int sig);
