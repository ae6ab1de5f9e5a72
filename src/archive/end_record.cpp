// PLACEHOLDER: replaced by the real module.
#include "archive/end_record.h"
#include "driver/globals.h"
int find_end_record(int32_t) { return 2; }
int kl_end_central() { return 0; }
