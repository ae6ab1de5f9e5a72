// Canonical prefix-code decoding tables shared by inflate and explode.
#pragma once

#include <cstdint>

struct HuftEntry {
    uint8_t op;     // <15 extra bits of a base value, 15 end of block, 16 literal,
                    // 17..32 link to a sub-table of op-16 bits, 99 invalid
    uint8_t nbits;  // bits used at this level
    union {
        uint16_t value;
        HuftEntry *sub;
    };
};

extern const uint16_t mask_bits[17];

int huft_build(const unsigned *lengths, unsigned count, unsigned nsimple, const uint16_t *base,
               const uint16_t *extra, HuftEntry **table, int *width);
int huft_free(HuftEntry *table);
// What huft_build would return for these lengths, and the root width it
// would choose (0 when no symbol has a code), without building the tables.
int huft_check(const unsigned *lengths, unsigned count, int *width);
