// PLACEHOLDER: replaced by the real module.
#include "report/info_archive.h"
#include "driver/globals.h"
int ly_end_central() { return 0; }
