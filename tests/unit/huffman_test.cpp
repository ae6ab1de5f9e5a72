// huft_build and its tables: result codes, the widths it chooses, the
// filler entries of incomplete codes, the end-of-block cap, and a lookup
// that finds every symbol of random codes at any root width.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "decode/huffman.h"
#include "deflate_stream.h"

namespace {

using deflate_stream::canonical_codes;

unsigned reversed(uint32_t code, unsigned len)
{
    unsigned r = 0;
    for (unsigned i = 0; i < len; i++)
        r = (r << 1) | ((code >> i) & 1);
    return r;
}

// Follows the tables for the bits given least significant first; used
// counts the bits consumed.  Stops at an invalid entry.
const HuftEntry *lookup(const HuftEntry *t, int width, uint64_t bits, unsigned &used)
{
    const HuftEntry *e = t + (bits & mask_bits[width]);
    used = 0;
    while (e->op > 16) {
        if (e->op == 99)
            return e;
        used += e->nbits;
        bits >>= e->nbits;
        unsigned x = e->op - 16u;
        e = e->sub + (bits & mask_bits[x]);
    }
    used += e->nbits;
    return e;
}

struct Built {
    int result;
    HuftEntry *table;
    int width;
};

Built build(const std::vector<unsigned> &lengths, int width, unsigned nsimple = 0xFFFF,
            const uint16_t *base = nullptr, const uint16_t *extra = nullptr)
{
    Built b{-1, reinterpret_cast<HuftEntry *>(&b), width};  // a sentinel the builder must not keep
    unsigned simple = nsimple == 0xFFFF ? static_cast<unsigned>(lengths.size()) : nsimple;
    b.result = huft_build(lengths.data(), static_cast<unsigned>(lengths.size()), simple, base, extra, &b.table,
                          &b.width);
    return b;
}

// Every symbol's code leads to its entry and uses exactly its length;
// every pattern that no code begins is invalid.
void expect_decodes(const std::vector<unsigned> &lengths, const Built &b, unsigned nsimple)
{
    std::vector<uint32_t> codes = canonical_codes(lengths);
    std::mt19937 rng(7);
    unsigned longest = 0;
    for (size_t s = 0; s < lengths.size(); s++) {
        if (lengths[s] == 0)
            continue;
        longest = std::max(longest, lengths[s]);
        uint64_t bits = reversed(codes[s], lengths[s]) | (static_cast<uint64_t>(rng()) << lengths[s]);
        unsigned used;
        const HuftEntry *e = lookup(b.table, b.width, bits, used);
        if (s >= nsimple)
            continue;  // checked by the caller (its entry may be invalid on purpose)
        EXPECT_EQ(used, lengths[s]) << "symbol " << s;
        EXPECT_EQ(e->op, s < 256 ? 16 : 15) << "symbol " << s;
        EXPECT_EQ(e->value, s) << "symbol " << s;
    }
    // All patterns of the longest length: a code is a prefix, or invalid.
    for (uint32_t p = 0; p < (1u << longest); p++) {
        uint64_t bits = reversed(p, longest);
        bool coded = false;
        for (size_t s = 0; s < lengths.size() && !coded; s++)
            coded = lengths[s] != 0 && (p >> (longest - lengths[s])) == codes[s];
        unsigned used;
        const HuftEntry *e = lookup(b.table, b.width, bits, used);
        if (!coded) {
            EXPECT_EQ(e->op, 99) << "pattern " << p;
        }
    }
}

TEST(HuftBuild, FixedLiteralCodeHasSevenBitRootWithSubTables)
{
    static const uint16_t base[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                                      35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
    static const uint16_t extra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                       3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
    std::vector<unsigned> l = deflate_stream::fixed_lit_lengths();
    Built b = build(l, 7, 257, base, extra);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.width, 7);
    // The first 8-bit literal code (00110000) goes through a sub-table.
    EXPECT_GT(b.table[reversed(0x30 >> 1, 7)].op, 16);
    expect_decodes(l, b, 257);
    // Length symbols: 257 is base 3 without extra bits; 286 and 287 are invalid.
    std::vector<uint32_t> codes = canonical_codes(l);
    for (unsigned s = 257; s < 288; s++) {
        unsigned used;
        const HuftEntry *e = lookup(b.table, b.width, reversed(codes[s], l[s]), used);
        EXPECT_EQ(e->op, extra[s - 257]) << "symbol " << s;
        if (s < 286) {
            EXPECT_EQ(e->value, base[s - 257]);
            EXPECT_EQ(used, l[s]);
        }
    }
    huft_free(b.table);
}

TEST(HuftBuild, ResultCodesAndWidths)
{
    struct Case {
        const char *name;
        std::vector<unsigned> lengths;
        int wanted;
        int result;
        int width;
    };
    std::vector<unsigned> one_bit(19, 0);
    one_bit[5] = 1;
    std::vector<Case> cases = {
        {"thirty lengths of five: incomplete", std::vector<unsigned>(30, 5), 5, 1, 5},
        {"a single one-bit code counts as complete", one_bit, 7, 0, 1},
        {"all zero", std::vector<unsigned>(19, 0), 7, 0, 0},
        {"wanted width above the longest is lowered", std::vector<unsigned>(8, 3), 9, 0, 3},
        {"wanted width below the shortest is raised", std::vector<unsigned>(16, 4), 2, 0, 4},
        {"two lengths of two: incomplete", {2, 0, 2}, 6, 1, 2},
        {"complete mixed lengths", {2, 2, 3, 3, 3, 4, 4}, 3, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built b = build(c.lengths, c.wanted);
        EXPECT_EQ(b.result, c.result);
        EXPECT_EQ(b.width, c.width);
        if (b.width == 0) {
            EXPECT_EQ(b.table, nullptr);
        } else {
            ASSERT_NE(b.table, nullptr);
            expect_decodes(c.lengths, b, static_cast<unsigned>(c.lengths.size()));
        }
        huft_free(b.table);
    }
}

TEST(HuftBuild, OverSubscribedCodeLeavesTableUnset)
{
    for (std::vector<unsigned> l : {std::vector<unsigned>{1, 1, 1}, std::vector<unsigned>{2, 2, 2, 2, 1},
                                    std::vector<unsigned>{1, 2, 2, 3, 3}}) {
        Built b = build(l, 7);
        EXPECT_EQ(b.result, 2);
        EXPECT_EQ(b.table, reinterpret_cast<HuftEntry *>(&b)) << "table pointer was changed";
    }
}

TEST(HuftBuild, SpareCodesOfThirtyFiveBitLengthsAreInvalid)
{
    Built b = build(std::vector<unsigned>(30, 5), 5);
    ASSERT_EQ(b.result, 1);
    EXPECT_EQ(b.table[reversed(30, 5)].op, 99);
    EXPECT_EQ(b.table[reversed(31, 5)].op, 99);
    EXPECT_EQ(b.table[reversed(29, 5)].op, 16);
    EXPECT_EQ(b.table[reversed(29, 5)].value, 29);
    huft_free(b.table);
}

// Symbols from nsimple up carry their extra-bit count in op and their
// base in value.
TEST(HuftBuild, BaseAndExtraForNonSimpleSymbols)
{
    const uint16_t base[4] = {3, 11, 19, 258};
    const uint16_t extra[4] = {0, 1, 2, 99};
    std::vector<unsigned> l(261, 0);
    l['a'] = 2;
    l[256] = 2;
    l[257] = 3;
    l[258] = 3;
    l[259] = 3;
    l[260] = 3;
    Built b = build(l, 9, 257, base, extra);
    ASSERT_EQ(b.result, 0);
    std::vector<uint32_t> codes = canonical_codes(l);
    for (unsigned s = 257; s <= 260; s++) {
        unsigned used;
        const HuftEntry *e = lookup(b.table, b.width, reversed(codes[s], 3), used);
        EXPECT_EQ(e->op, extra[s - 257]);
        if (e->op != 99) {
            EXPECT_EQ(e->value, base[s - 257]);
        }
    }
    huft_free(b.table);
}

// With a short end-of-block code the root table is no wider than that
// code, so decoding it never asks for bits beyond it.
TEST(HuftBuild, EndOfBlockCodeCapsTheTables)
{
    std::vector<unsigned> l(258, 10);
    l[0] = 1;
    l[256] = 2;  // 1/2 + 1/4 + 256 codes of 10 bits
    const uint16_t base[1] = {3}, extra[1] = {0};
    Built b = build(l, 9, 257, base, extra);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.width, 2);
    expect_decodes(l, b, 257);
    huft_free(b.table);

    // Without an end-of-block symbol (fewer than 257 codes) nothing is capped.
    std::vector<unsigned> m(256, 9);
    m[0] = 1;
    m[1] = 2;
    for (unsigned i = 2; i < 130; i++)
        m[i] = 9;
    for (unsigned i = 130; i < 256; i++)
        m[i] = 0;
    Built c = build(m, 9);
    EXPECT_EQ(c.width, 9);
    huft_free(c.table);
}

// Random length sets, complete and incomplete, at every root width.
TEST(HuftBuild, RandomCodesDecodeAtAnyWidth)
{
    std::mt19937 rng(2024);
    int built = 0;
    for (int round = 0; round < 400; round++) {
        unsigned count = 2 + rng() % 60;
        unsigned maxlen = 1 + rng() % 15;
        std::vector<unsigned> l(count);
        // Kraft sum in units of 2^-maxlen; keep it at most 1.
        uint64_t room = uint64_t{1} << maxlen;
        for (unsigned s = 0; s < count; s++) {
            unsigned len = rng() % 3 == 0 ? 0 : 1 + rng() % maxlen;
            uint64_t cost = len ? uint64_t{1} << (maxlen - len) : 0;
            if (cost > room) {
                len = 0;
                cost = 0;
            }
            l[s] = len;
            room -= cost;
        }
        int wanted = 1 + static_cast<int>(rng() % 12);
        Built b = build(l, wanted);
        bool empty = std::all_of(l.begin(), l.end(), [](unsigned x) { return x == 0; });
        if (empty) {
            EXPECT_EQ(b.result, 0);
            EXPECT_EQ(b.table, nullptr);
            continue;
        }
        // Spare codes at the longest length used; a one-bit code is complete.
        unsigned g = *std::max_element(l.begin(), l.end());
        uint64_t spare = room >> (maxlen - g);
        EXPECT_EQ(b.result, spare != 0 && g != 1 ? 1 : 0) << "round " << round;
        expect_decodes(l, b, count);
        huft_free(b.table);
        built++;
    }
    EXPECT_GT(built, 300);
}

TEST(HuftBuild, FreeOfNullIsAllowed)
{
    EXPECT_EQ(huft_free(nullptr), 0);
    EXPECT_EQ(mask_bits[0], 0);
    EXPECT_EQ(mask_bits[9], 511);
    EXPECT_EQ(mask_bits[16], 65535);
}

}  // namespace
