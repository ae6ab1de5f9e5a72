// PLACEHOLDER: replaced by the real module.
#include "extract/member.h"
#include "driver/globals.h"
int admit_member() { return 0; }
int decode_member() { return 3; }
