// The hand-made number and field formatting of the listings writes exactly
// what the printf conversion it replaces writes.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "report/fixed_text.h"

namespace {

// Checks the hand-written formatters against the C library by running both on the same value and
// comparing the strings. The text helper gives a formatter a local buffer and takes the returned
// end pointer as the length, so no terminating NUL is needed. Its counterpart printf_text supplies
// the expected string, and the two tests feed both with numbers and with padded fields.
template <typename F> std::string text(F put)
{
    char buf[64];
    char *end = put(buf);
    return std::string(buf, static_cast<size_t>(end - buf));
}

// Declared separately because GCC does not accept the attribute on a definition; it lets the
// compiler check arguments against the format.
std::string printf_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char *fmt, ...)
{
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the untruncated length, so a result must stay below 64 characters; the
    // longest here is 22 octal digits.
    return std::string(buf, static_cast<size_t>(n));
}

TEST(FixedText, NumbersAsPrintfWritesThem)
{
    // Every power of ten and its neighbours, where the digit count changes.
    std::vector<uint64_t> values = {0, 1234567, 4294967295, 4294967296, UINT64_MAX - 1, UINT64_MAX};
    // The bound keeps 10 * p from wrapping: the last p is 10^18, and 10^19 still fits.
    for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10)
        values.insert(values.end(), {p - 1, p, p + 1, 10 * p - 1, 10 * p});
    // The same for the powers of two, where hexadecimal and octal digits
    // are added.
    for (unsigned b = 1; b < 64; b++)
        values.insert(values.end(), {(uint64_t{1} << b) - 1, uint64_t{1} << b});
    for (uint64_t v : values) {
        SCOPED_TRACE(v);
        for (unsigned w : {1u, 2u, 7u, 20u})
            EXPECT_EQ(text([&](char *o) { return put_uint(o, v, w); }),
                      printf_text("%*llu", static_cast<int>(w), static_cast<unsigned long long>(v)));
        // Halving first keeps the negation in range: UINT64_MAX gives INT64_MIN, and 0 gives -1.
        for (int64_t sv : {static_cast<int64_t>(v), -static_cast<int64_t>(v / 2) - 1})
            for (unsigned w : {1u, 3u, 7u})
                EXPECT_EQ(text([&](char *o) { return put_int(o, sv, w); }),
                          printf_text("%*lld", static_cast<int>(w), static_cast<long long>(sv)));
        // The digit count is a minimum, so larger values must come out whole.
        for (unsigned d : {1u, 2u, 6u, 8u}) {
            unsigned long long u = v;
            EXPECT_EQ(text([&](char *o) { return put_hex(o, v, d); }), printf_text("%0*llx", static_cast<int>(d), u));
            EXPECT_EQ(text([&](char *o) { return put_hex(o, v, d, true); }),
                      printf_text("%.*llX", static_cast<int>(d), u));
            EXPECT_EQ(text([&](char *o) { return put_octal(o, v, d); }), printf_text("%0*llo", static_cast<int>(d), u));
        }
        if (v < 100000) {
            EXPECT_EQ(text([&](char *o) { return put_2digits(o, static_cast<unsigned>(v)); }),
                      printf_text("%02u", static_cast<unsigned>(v)));
        }
    }
}

TEST(FixedText, FieldsAsPrintfWritesThem)
{
    // Strings longer than the field are not cut: "Unk:00123" keeps its nine characters in a field
    // of 7.
    for (const char *s : {"", "Stored", "Defl:N", "Unk:00123", " 97%"}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(text([&](char *o) { return put_left(o, s, 7); }), printf_text("%-7s", s));
        EXPECT_EQ(text([&](char *o) { return put_right(o, s, 4); }), printf_text("%4s", s));
    }
}

}  // namespace
