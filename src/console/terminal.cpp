// PLACEHOLDER: replaced by the real module.
#include "console/terminal.h"
#include "driver/globals.h"
#include <cstdlib>
int screenlines() { return 24; }
int zgetch(int) { return 0; }
void Echoff(int) {}
void Echon() {}
void handler(int) { std::exit(2); }
