// PLACEHOLDER: replaced by the real module.
#include "report/info_report.h"
#include "driver/globals.h"
int ly_member_report(int32_t) { return 0; }
