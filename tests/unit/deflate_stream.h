// Test helpers for the deflate decoder: a bit writer that hand-makes raw
// deflate streams (RFC 1951) symbol by symbol, and canonical code
// assignment from code lengths.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace deflate_stream {

// Canonical codes (RFC 1951, 3.2.2) of the given lengths; 0 = absent.
inline std::vector<uint32_t> canonical_codes(const std::vector<unsigned> &lengths)
{
    unsigned count[17] = {};
    for (unsigned l : lengths)
        count[l]++;
    count[0] = 0;
    uint32_t next[17] = {};
    uint32_t code = 0;
    for (unsigned len = 1; len <= 16; len++) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); s++)
        if (lengths[s] != 0)
            codes[s] = next[lengths[s]]++;
    return codes;
}

inline std::vector<unsigned> fixed_lit_lengths()
{
    std::vector<unsigned> l(288);
    for (unsigned i = 0; i < 288; i++)
        l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return l;
}

// Length and distance symbols with their extra bits (RFC 1951, 3.2.5).
struct SymbolExtra {
    unsigned symbol, extra_bits, extra_value;
};

inline SymbolExtra length_symbol(unsigned len)
{
    static const unsigned base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const unsigned extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    unsigned i = 28;
    while (base[i] > len)
        i--;
    return {257 + i, extra[i], len - base[i]};
}

inline SymbolExtra distance_symbol(unsigned dist)
{
    static const unsigned base[30] = {1,   2,   3,   4,    5,    7,    9,    13,   17,   25,
                                      33,  49,  65,  97,   129,  193,  257,  385,  513,  769,
                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    unsigned i = 29;
    while (base[i] > dist)
        i--;
    return {i, i < 4 ? 0 : i / 2 - 1, dist - base[i]};
}

// Deflate64's symbols: lengths 3..257 as in deflate but 258 by symbol 284
// and longer ones by symbol 285 (3 plus 16 extra bits); distances up to
// 65536 through symbols 30 and 31 (14 extra bits).
inline SymbolExtra length_symbol64(unsigned len)
{
    if (len > 258)
        return {285, 16, len - 3};
    if (len == 258)
        return {284, 5, 31};
    return length_symbol(len);
}

inline SymbolExtra distance_symbol64(unsigned dist)
{
    if (dist > 49152)
        return {31, 14, dist - 49153};
    if (dist > 32768)
        return {30, 14, dist - 32769};
    return distance_symbol(dist);
}

class BitWriter {
public:
    // Plain fields: least significant bit first.
    void bits(uint32_t value, unsigned count)
    {
        for (unsigned i = 0; i < count; i++) {
            acc_ |= ((value >> i) & 1u) << used_;
            if (++used_ == 8)
                push();
        }
    }

    // Huffman codes: most significant bit first.
    void code(uint32_t value, unsigned length)
    {
        for (unsigned i = length; i-- > 0;)
            bits((value >> i) & 1u, 1);
    }

    void align()
    {
        if (used_ != 0)
            push();
    }

    // Bits written into the byte not yet complete.
    unsigned pending() const { return used_; }

    void raw(const std::vector<uint8_t> &bytes)
    {
        align();
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }

    std::vector<uint8_t> done()
    {
        align();
        return out_;
    }

private:
    void push()
    {
        out_.push_back(static_cast<uint8_t>(acc_));
        acc_ = 0;
        used_ = 0;
    }

    std::vector<uint8_t> out_;
    uint32_t acc_ = 0;
    unsigned used_ = 0;
};

// A block writer for fixed or dynamic codes, of deflate or Deflate64.
class BlockWriter {
public:
    BlockWriter(BitWriter &w, std::vector<unsigned> lit, std::vector<unsigned> dist, bool deflate64 = false)
        : w_(w), lit_(std::move(lit)), dist_(std::move(dist)), lit_codes_(canonical_codes(lit_)),
          dist_codes_(canonical_codes(dist_)), deflate64_(deflate64)
    {
    }

    void symbol(unsigned s) { w_.code(lit_codes_.at(s), lit_.at(s)); }
    void distance_code(unsigned s) { w_.code(dist_codes_.at(s), dist_.at(s)); }
    void literal(uint8_t c) { symbol(c); }
    void end() { symbol(256); }

    void match(unsigned len, unsigned dist)
    {
        SymbolExtra l = deflate64_ ? length_symbol64(len) : length_symbol(len);
        put(l);
        SymbolExtra d = deflate64_ ? distance_symbol64(dist) : distance_symbol(dist);
        distance_code(d.symbol);
        w_.bits(d.extra_value, d.extra_bits);
    }

    // Deflate64 only: any length sent as symbol 285.
    void long_match(unsigned len, unsigned dist)
    {
        put({285, 16, len - 3});
        SymbolExtra d = distance_symbol64(dist);
        distance_code(d.symbol);
        w_.bits(d.extra_value, d.extra_bits);
    }

private:
    void put(const SymbolExtra &l)
    {
        symbol(l.symbol);
        w_.bits(l.extra_value, l.extra_bits);
    }

    BitWriter &w_;
    std::vector<unsigned> lit_, dist_;
    std::vector<uint32_t> lit_codes_, dist_codes_;
    bool deflate64_;
};

// One code-length symbol (0..18) and the value of its extra bits.
struct LengthToken {
    unsigned symbol, extra;
};

// The code-length code used by dynamic_header: symbols 0..12 four bits,
// 13..18 five bits (a complete code).
inline std::vector<unsigned> clen_lengths()
{
    std::vector<unsigned> l(19);
    for (unsigned i = 0; i < 19; i++)
        l[i] = i < 13 ? 4 : 5;
    return l;
}

// Tokens that send the lengths one by one, without repeats.
inline std::vector<LengthToken> plain_tokens(const std::vector<unsigned> &lit, const std::vector<unsigned> &dist)
{
    std::vector<LengthToken> t;
    for (unsigned l : lit)
        t.push_back({l, 0});
    for (unsigned l : dist)
        t.push_back({l, 0});
    return t;
}

// Writes a dynamic block header (final bit, type 2, counts, code-length
// code, the tokens).  hlit/hdist are the declared counts; clen gives the
// code-length code lengths in symbol order.
inline void dynamic_header(BitWriter &w, bool final, unsigned hlit, unsigned hdist,
                           const std::vector<LengthToken> &tokens,
                           const std::vector<unsigned> &clen = clen_lengths(), unsigned hclen = 19)
{
    static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w.bits(final ? 1 : 0, 1);
    w.bits(2, 2);
    w.bits(hlit - 257, 5);
    w.bits(hdist - 1, 5);
    w.bits(hclen - 4, 4);
    std::vector<unsigned> sent(19, 0);
    for (unsigned i = 0; i < hclen; i++) {
        sent[order[i]] = clen[order[i]];
        w.bits(clen[order[i]], 3);
    }
    std::vector<uint32_t> codes = canonical_codes(sent);
    static const unsigned extra_bits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
    for (const LengthToken &t : tokens) {
        w.code(codes.at(t.symbol), sent.at(t.symbol));
        w.bits(t.extra, extra_bits[t.symbol]);
    }
}

}  // namespace deflate_stream
