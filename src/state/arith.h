// Overflow-checked arithmetic on values that come from an archive.  Offsets,
// sizes and counts are 64-bit in memory; the sums that locate data in the
// file (an offset plus extra_bytes, a position plus a size or a header
// length) go through these helpers, so that no hostile value can overflow.
#pragma once

#include <cstdint>

// *sum = a + b; false when the true sum does not fit int64_t (*sum is then
// left undefined by contract and must not be used).
inline bool checked_add(int64_t a, int64_t b, int64_t *sum)
{
    return !__builtin_add_overflow(a, b, sum);
}

// *difference = a - b; false when it does not fit int64_t.
inline bool checked_sub(int64_t a, int64_t b, int64_t *difference)
{
    return !__builtin_sub_overflow(a, b, difference);
}

// An unsigned archive value as a signed 64-bit quantity; false when it is
// above INT64_MAX, which no file position or member size can reach.
inline bool as_offset(uint64_t v, int64_t *out)
{
    if (v > static_cast<uint64_t>(INT64_MAX))
        return false;
    *out = static_cast<int64_t>(v);
    return true;
}
