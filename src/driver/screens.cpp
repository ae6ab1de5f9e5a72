// PLACEHOLDER: replaced by the real module.
#include "driver/screens.h"
#include "driver/globals.h"
int usage(int error) { return error ? 10 : 0; }
void version() {}
void show_version_info() {}
