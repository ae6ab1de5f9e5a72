// PLACEHOLDER: replaced by the real module.
#include "console/match.h"
#include "driver/globals.h"
int match(const char *, const char *, int) { return 0; }
int zstrnicmp(const char *, const char *, int) { return 0; }
char *fnfilter(const char *raw, char *) { return const_cast<char *>(raw); }
