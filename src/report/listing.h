// The extraction personality's listings, and the ratio and name printer
// shared with Lystrel mode.
#pragma once

#include <cstdint>

int list_files();
// The space saved in tenths of a percent, negative when the compressed size
// is the larger; 0 for an empty member.
int64_t ratio(uint64_t uncompressed, uint64_t compressed);
int fnprint();
