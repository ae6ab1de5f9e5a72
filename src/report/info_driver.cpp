// PLACEHOLDER: replaced by the real module.
#include "report/info_driver.h"
#include "driver/globals.h"
int ly_opts(int *, char ***) { return 10; }
int lystrel() { return 3; }
