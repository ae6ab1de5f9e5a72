// Decoding tables for canonical prefix codes (RFC 1951, 3.2.2), shared by
// inflate and explode.
//
// A code is decoded by looking up the next w input bits (least significant
// bit first) in a root table of 2^w entries; codes longer than w bits lead
// through a link entry to a sub-table indexed by the following bits, and so
// on.  Every entry is replicated over all slots that share its bits, so a
// lookup never walks a tree bit by bit.  The tables of one code are separate
// allocations chained through a header entry in front of each, so that
// huft_free can release them all from the root.

#include "decode/huffman.h"

#include <cstdlib>

const uint16_t mask_bits[17] = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f, 0x003f, 0x007f, 0x00ff,
    0x01ff, 0x03ff, 0x07ff, 0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff,
};

namespace {

constexpr unsigned MAX_BITS = 16;     // longest code
constexpr unsigned MAX_CODES = 288;   // most symbols of one code
constexpr unsigned END_OF_BLOCK = 256;

}  // namespace

int huft_build(const unsigned *lengths, unsigned count, unsigned nsimple, const uint16_t *base,
               const uint16_t *extra, HuftEntry **table, int *width)
{
    if (count > MAX_CODES)
        return 2;

    // Number of codes of each length.
    unsigned c[MAX_BITS + 1] = {};
    for (unsigned i = 0; i < count; i++) {
        if (lengths[i] > MAX_BITS)
            return 2;
        c[lengths[i]]++;
    }
    if (c[0] == count) {
        *table = nullptr;
        *width = 0;
        return 0;
    }

    // Shortest and longest lengths; the root width is kept between them.
    unsigned k = 1;
    while (c[k] == 0)
        k++;
    unsigned g = MAX_BITS;
    while (c[g] == 0)
        g--;
    int l = *width;
    if (l < static_cast<int>(k))
        l = static_cast<int>(k);
    if (l > static_cast<int>(g))
        l = static_cast<int>(g);

    // Code space: y counts the codes of the current length still free.
    // Spare codes of the longest length become filler entries below.
    int y = 1 << k;
    for (unsigned j = k; j < g; j++, y <<= 1) {
        y -= static_cast<int>(c[j]);
        if (y < 0)
            return 2;
    }
    y -= static_cast<int>(c[g]);
    if (y < 0)
        return 2;
    c[g] += static_cast<unsigned>(y);

    // Symbols in order of length, and of value within a length.
    unsigned x[MAX_BITS + 1];
    x[1] = 0;
    for (unsigned j = 1; j < g; j++)
        x[j + 1] = x[j] + c[j];
    unsigned v[MAX_CODES];
    for (unsigned i = 0; i < count; i++)
        if (lengths[i] != 0)
            v[x[lengths[i]]++] = i;
    const unsigned nreal = x[g];

    // The end-of-block code's tables end exactly at its last bit.
    const unsigned el = count > END_OF_BLOCK ? lengths[END_OF_BLOCK] : MAX_BITS;

    // The walk over all codes.  Level h of the stack of open tables has
    // width lw[h] and is reached after w bits; u[h] is its first entry and
    // x[h] the code bits that lead to it.  i is the current code with its
    // bits reversed (the order in which they arrive).
    HuftEntry *u[MAX_BITS];
    int lw[MAX_BITS];
    int h = -1;
    unsigned w = 0;
    unsigned i = 0;
    unsigned tsize = 0;       // entries in the innermost table
    HuftEntry *q = nullptr;   // the innermost table
    HuftEntry **link = table; // where the next allocated table is chained
    const unsigned *p = v;
    x[0] = 0;

    for (; k <= g; k++) {
        unsigned a = c[k];
        while (a-- > 0) {
            // Open tables until this code's length is reached.
            while (k > w + static_cast<unsigned>(h < 0 ? 0 : lw[h])) {
                if (h >= 0)
                    w += static_cast<unsigned>(lw[h]);
                h++;
                unsigned z = g - w;
                if (z > static_cast<unsigned>(l))
                    z = static_cast<unsigned>(l);
                unsigned j = k - w;
                unsigned f = 1u << j;
                if (f > a + 1) {
                    // Too few codes of this length to fill j bits: widen
                    // while the longer codes still fill the table.
                    f -= a + 1;
                    const unsigned *xp = c + k;
                    while (++j < z) {
                        f <<= 1;
                        if (f <= *++xp)
                            break;
                        f -= *xp;
                    }
                }
                if (w + j > el && w < el)
                    j = el - w;
                tsize = 1u << j;
                lw[h] = static_cast<int>(j);

                q = static_cast<HuftEntry *>(std::malloc((tsize + 1) * sizeof(HuftEntry)));
                if (q == nullptr) {
                    if (h > 0)
                        huft_free(u[0]);
                    *table = nullptr;
                    return 3;
                }
                q->op = 0;
                q->nbits = 0;
                q->sub = nullptr;
                *link = q + 1;
                link = &q->sub;
                u[h] = ++q;

                if (h > 0) {
                    x[h] = i;
                    HuftEntry r;
                    r.op = static_cast<uint8_t>(16 + j);
                    r.nbits = static_cast<uint8_t>(lw[h - 1]);
                    r.sub = q;
                    unsigned at = (i & ((1u << w) - 1)) >> (w - static_cast<unsigned>(lw[h - 1]));
                    u[h - 1][at] = r;
                }
            }

            // The entry for this code.
            HuftEntry r;
            r.sub = nullptr;
            r.nbits = static_cast<uint8_t>(k - w);
            if (p >= v + nreal) {
                r.op = 99;
            } else if (*p < nsimple) {
                r.op = static_cast<uint8_t>(*p < 256 ? 16 : 15);
                r.value = static_cast<uint16_t>(*p);
                p++;
            } else {
                r.op = static_cast<uint8_t>(extra[*p - nsimple]);
                r.value = base[*p - nsimple];
                p++;
            }
            unsigned step = 1u << (k - w);
            for (unsigned j = i >> w; j < tsize; j += step)
                q[j] = r;

            // Next code, counting with reversed bits.
            unsigned j = 1u << (k - 1);
            while (i & j) {
                i ^= j;
                j >>= 1;
            }
            i ^= j;

            // Close the tables that the new code has left.
            while ((i & ((1u << w) - 1)) != x[h]) {
                h--;
                w -= static_cast<unsigned>(lw[h]);
                q = u[h];
                tsize = 1u << lw[h];
            }
        }
    }

    *width = lw[0];
    return y != 0 && g != 1;
}

int huft_free(HuftEntry *table)
{
    while (table != nullptr) {
        HuftEntry *header = table - 1;
        HuftEntry *next = header->sub;
        std::free(header);
        table = next;
    }
    return 0;
}
