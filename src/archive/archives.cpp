// PLACEHOLDER: replaced by the real module.
#include "archive/archives.h"
#include "driver/globals.h"
int process_zipfiles() { return 3; }
