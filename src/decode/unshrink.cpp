// PLACEHOLDER: replaced by the real module.
#include "decode/unshrink.h"
#include "driver/globals.h"
int unshrink() { return 2; }
