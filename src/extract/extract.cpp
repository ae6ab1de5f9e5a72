// PLACEHOLDER: replaced by the real module.
#include "extract/extract.h"
#include "driver/globals.h"
int extract_or_test_files() { return 3; }
