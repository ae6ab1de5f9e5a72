// PLACEHOLDER: replaced by the real module.
#include "decode/explode.h"
#include "driver/globals.h"
int explode() { return 2; }
