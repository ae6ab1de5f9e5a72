// The extraction personality's listings, and the ratio and name printer
// shared with Lystrel mode.
#pragma once

#include <cstdint>

int list_files();
int ratio(uint32_t uncompressed, uint32_t compressed);
int fnprint();
