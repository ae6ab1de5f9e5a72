// PLACEHOLDER: replaced by the real module.
#include "report/info_line.h"
#include "driver/globals.h"
int ly_member_line() { return 0; }
char *ly_time_text(unsigned, unsigned, const int32_t *, char *out) { return out; }
