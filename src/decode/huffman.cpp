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

namespace {

// What the tables of a code are made from: the number of codes of each
// length (the spare codes of the longest length counted as codes), the
// shortest and longest lengths, the root width asked for within them, and
// the length of the end-of-block code.
struct Shape {
    unsigned c[MAX_BITS + 1];
    unsigned k, g;
    unsigned l;
    int spare;
    unsigned el;
};

// Counts the lengths: -1 when there are tables to build, else the result of
// huft_build (2 for bad lengths or an over-subscribed code, 0 when no symbol
// has a code).
int shape_of(const unsigned *lengths, unsigned count, int width, Shape &s)
{
    if (count > MAX_CODES)
        return 2;
    for (unsigned &n : s.c)
        n = 0;
    for (unsigned i = 0; i < count; i++) {
        if (lengths[i] > MAX_BITS)
            return 2;
        s.c[lengths[i]]++;
    }
    if (s.c[0] == count)
        return 0;

    // Shortest and longest lengths; the root width is kept between them.
    unsigned k = 1;
    while (s.c[k] == 0)
        k++;
    unsigned g = MAX_BITS;
    while (s.c[g] == 0)
        g--;
    int l = width;
    if (l < static_cast<int>(k))
        l = static_cast<int>(k);
    if (l > static_cast<int>(g))
        l = static_cast<int>(g);

    // Code space: y counts the codes of the current length still free.
    // Spare codes of the longest length become filler entries below.
    int y = 1 << k;
    for (unsigned j = k; j < g; j++, y <<= 1) {
        y -= static_cast<int>(s.c[j]);
        if (y < 0)
            return 2;
    }
    y -= static_cast<int>(s.c[g]);
    if (y < 0)
        return 2;
    s.c[g] += static_cast<unsigned>(y);

    s.k = k;
    s.g = g;
    s.l = static_cast<unsigned>(l);
    s.spare = y;
    // The end-of-block code's tables end exactly at its last bit.
    s.el = count > END_OF_BLOCK ? lengths[END_OF_BLOCK] : MAX_BITS;
    return -1;
}

// The width of a table opened w bits deep for a code of length k, with a
// more codes of that length to come: the bits up to k, widened while the
// longer codes still fill the table, at most l (and the longest length),
// and ending at the end-of-block code's last bit on its way there.
unsigned table_bits(const Shape &s, unsigned k, unsigned a, unsigned w)
{
    unsigned z = s.g - w;
    if (z > s.l)
        z = s.l;
    unsigned j = k - w;
    unsigned f = 1u << j;
    if (f > a + 1) {
        // Too few codes of this length to fill j bits: widen while the
        // longer codes still fill the table.
        f -= a + 1;
        const unsigned *xp = s.c + k;
        while (++j < z) {
            f <<= 1;
            if (f <= *++xp)
                break;
            f -= *xp;
        }
    }
    if (w + j > s.el && w < s.el)
        j = s.el - w;
    return j;
}

}  // namespace

int huft_check(const unsigned *lengths, unsigned count, int *width)
{
    Shape s;
    int r = shape_of(lengths, count, *width, s);
    if (r >= 0) {
        if (r == 0)
            *width = 0;
        return r;
    }
    *width = static_cast<int>(table_bits(s, s.k, s.c[s.k] - 1, 0));
    return s.spare != 0 && s.g != 1;
}

int huft_build(const unsigned *lengths, unsigned count, unsigned nsimple, const uint16_t *base,
               const uint16_t *extra, HuftEntry **table, int *width)
{
    Shape s;
    int early = shape_of(lengths, count, *width, s);
    if (early >= 0) {
        if (early == 0) {
            *table = nullptr;
            *width = 0;
        }
        return early;
    }
    unsigned *const c = s.c;
    unsigned k = s.k;
    const unsigned g = s.g;
    const int y = s.spare;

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
                unsigned j = table_bits(s, k, a, w);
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
