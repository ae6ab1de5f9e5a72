// PLACEHOLDER: replaced by the real module.
#include "decode/inflate.h"
#include "driver/globals.h"
int inflate() { return 2; }
int inflate_free() { return 0; }
int inflate_codes(HuftEntry *, HuftEntry *, int, int) { return 1; }
