// Terminal height, raw key reads, echo control and the fatal-signal handler.
#pragma once

int screenlines();
int zgetch(int f);
void Echoff(int f);
void Echon();
[[noreturn]] void handler(int sig);
