// Archives of any size: the 32-bit fields of the classic records as 64-bit
// values, and the ZIP64 records that stand in for them.
#pragma once

#include <cstdint>

// A value formed from the classic 32-bit offset fields (an offset, or a sum
// or difference of them) as a file offset.  In an archive below 2 GB no
// real offset reaches 2^31, and such values are taken modulo 2^32 as signed
// 32-bit numbers, as they always have been: a value with the top bit set
// is an offset before the start of the file.  From 2 GB on they are plain
// unsigned values.
int64_t classic_offset(int64_t v);
