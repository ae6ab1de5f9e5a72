// The CRC-32 of the ZIP format: reflected polynomial 0xEDB88320, register
// preset to all ones and inverted at the end.
//
// Two ways to the same value.  The portable one processes eight bytes per
// round with eight 256-entry tables ("slicing by eight"): table k holds the
// CRC of byte i followed by k zero bytes, so eight independent lookups
// replace eight dependent ones.  On x86 processors with carry-less
// multiplication the bulk of a buffer is instead folded 64 bytes at a time
// (PCLMULQDQ): a 128-bit chunk A followed by D bits of data has the same
// remainder as A * x^D mod P added into the data D bits later, and that
// product takes two carry-less multiplications by the constants
// x^(D+32) mod P and x^(D-32) mod P.  What is left after folding (one
// 128-bit chunk and fewer than 16 bytes) goes through the tables.

#include "extract/crc32.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELPA_CRC_CLMUL 1
#endif

namespace {

constexpr uint32_t POLY = 0xEDB88320u;

struct SliceTables {
    uint32_t t[8][256];
};

constexpr SliceTables make_slice_tables()
{
    SliceTables s{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
        s.t[0][i] = c;
    }
    for (int k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++)
            s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xFF];
    return s;
}

constexpr SliceTables slices = make_slice_tables();

inline uint32_t load_le32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// Advances the raw (not inverted) register over n bytes with the tables.
uint32_t crc_slice8(uint32_t c, const uint8_t *p, size_t n)
{
    const auto &t = slices.t;
    while (n >= 8) {
        uint32_t a = load_le32(p) ^ c;
        uint32_t b = load_le32(p + 4);
        c = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
            t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0)
        c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

#ifdef KELPA_CRC_CLMUL

// Buffers shorter than this are not worth setting up the folding for.
constexpr size_t CLMUL_MIN = 128;

bool have_clmul()
{
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return yes;
}

// One fold step: the chunk x moved forward by the distance that k encodes
// (low lane: x^(D+32) mod P, high lane: x^(D-32) mod P, both bit-reflected
// and shifted left by one), added to the chunk found there.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Advances the raw register over n >= 64 bytes by folding.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc_clmul(uint32_t c, const uint8_t *p, size_t n)
{
    const __m128i k_by4 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);  // D = 512
    const __m128i k_by1 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);  // D = 128
    auto load = [](const uint8_t *q) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)); };

    // The register enters as the first four bytes of the data XORed with it.
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x0 = fold(x0, k_by4, load(p));
        x1 = fold(x1, k_by4, load(p + 16));
        x2 = fold(x2, k_by4, load(p + 32));
        x3 = fold(x3, k_by4, load(p + 48));
        p += 64;
        n -= 64;
    }
    x0 = fold(x0, k_by1, x1);
    x0 = fold(x0, k_by1, x2);
    x0 = fold(x0, k_by1, x3);
    while (n >= 16) {
        x0 = fold(x0, k_by1, load(p));
        p += 16;
        n -= 16;
    }
    // The remaining message is the 16 bytes of x0 and the tail, from a
    // register of zero.
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(last), x0);
    return crc_slice8(crc_slice8(0, last, 16), p, n);
}

#endif

}  // namespace

uint32_t crc32(uint32_t crc, const uint8_t *data, size_t byte_count)
{
    if (data == nullptr)
        return 0;
    uint32_t c = ~crc;
#ifdef KELPA_CRC_CLMUL
    if (byte_count >= CLMUL_MIN && have_clmul())
        return ~crc_clmul(c, data, byte_count);
#endif
    return ~crc_slice8(c, data, byte_count);
}

const uint32_t *get_crc_table()
{
    static uint32_t *table = nullptr;
    if (table == nullptr) {
        auto *t = static_cast<uint32_t *>(std::malloc(256 * sizeof(uint32_t)));
        if (t == nullptr)
            return nullptr;
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
            t[i] = c;
        }
        table = t;
    }
    return table;
}
