// PLACEHOLDER: replaced by the real module.
#include "archive/wildcard.h"
#include "driver/globals.h"
char *do_wild(const char *) { return nullptr; }
int iswild(const char *) { return 0; }
