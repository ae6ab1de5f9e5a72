// PLACEHOLDER: replaced by the real module.
#include "extract/path_map.h"
#include "driver/globals.h"
int mapname(int) { return 3; }
int checkdir(char *, int) { return 0; }
