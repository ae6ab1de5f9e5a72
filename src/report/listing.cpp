// PLACEHOLDER: replaced by the real module.
#include "report/listing.h"
#include "driver/globals.h"
int list_files() { return 3; }
int ratio(uint32_t, uint32_t) { return 0; }
int fnprint() { return 0; }
