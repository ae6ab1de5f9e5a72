// Fixed-width numbers and fields of the listings, formatted by hand: a
// listing line is a few of these, and formatting them through printf costs
// more than everything else a line needs.  Each writes exactly what the
// printf conversion named beside it writes and returns the end of its text
// (no terminator).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The two-digit texts "00" to "99", one after another.
inline constexpr struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text()
    {
        for (int i = 0; i < 100; i++) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
} digit_pairs;

// The number of decimal digits of v: the bit width times log10(2) (1233 /
// 4096) is the digit count less one, or one more than that where v lies
// below the next power of ten.
inline unsigned decimal_digits(uint64_t v)
{
    static constexpr uint64_t tens[20] = {
        0,           10,           100,           1000,           10000,           100000,          1000000,
        10000000,    100000000,    1000000000,    10000000000,    100000000000,    1000000000000,
        10000000000000, 100000000000000, 1000000000000000, 10000000000000000, 100000000000000000,
        1000000000000000000, 10000000000000000000u,
    };
    unsigned t = static_cast<unsigned>(std::bit_width(v | 1)) * 1233 >> 12;
    return t + 1 - (v < tens[t] ? 1 : 0);
}

// "%*llu": v right-aligned in width columns (wider when it has more digits).
// The digits are written two at a time, from the right.
inline char *put_uint(char *out, uint64_t v, unsigned width)
{
    unsigned count = decimal_digits(v);
    for (unsigned i = count; i < width; i++)
        *out++ = ' ';
    char *end = out + count;
    char *d = end;
    while (v >= 100) {
        d -= 2;
        std::memcpy(d, digit_pairs.text + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10)
        std::memcpy(d - 2, digit_pairs.text + 2 * v, 2);
    else
        d[-1] = static_cast<char>('0' + v);
    return end;
}

// "%*lld": v right-aligned in width columns, a minus sign before the
// digits of a negative value.
inline char *put_int(char *out, int64_t v, unsigned width)
{
    if (v >= 0)
        return put_uint(out, static_cast<uint64_t>(v), width);
    uint64_t mag = 0 - static_cast<uint64_t>(v);
    unsigned n = 1;
    for (uint64_t m = mag; m >= 10; m /= 10)
        n++;
    for (unsigned i = n + 1; i < width; i++)
        *out++ = ' ';
    *out++ = '-';
    return put_uint(out, mag, 0);
}

// "%02u".
inline char *put_2digits(char *out, unsigned v)
{
    if (v >= 100)
        return put_uint(out, v, 2);
    std::memcpy(out, digit_pairs.text + 2 * v, 2);
    return out + 2;
}

// v in base 1 << shift (hexadecimal or octal), with leading zeros to at
// least digits places, the digits taken from set.
inline char *put_power_of_two(char *out, uint64_t v, unsigned digits, unsigned shift, const char *set)
{
    unsigned count = (static_cast<unsigned>(std::bit_width(v | 1)) + shift - 1) / shift;
    if (count < digits)
        count = digits;
    const uint64_t mask = (uint64_t{1} << shift) - 1;
    for (unsigned i = count; i > 0; i--) {
        out[i - 1] = set[v & mask];
        v >>= shift;
    }
    return out + count;
}

// "%0*llx" (upper: "%0*llX"): v in hexadecimal, with leading zeros to at
// least digits places.
inline char *put_hex(char *out, uint64_t v, unsigned digits, bool upper = false)
{
    return put_power_of_two(out, v, digits, 4, upper ? "0123456789ABCDEF" : "0123456789abcdef");
}

// "%0*o": v in octal, with leading zeros to at least digits places.
inline char *put_octal(char *out, uint64_t v, unsigned digits)
{
    return put_power_of_two(out, v, digits, 3, "01234567");
}

// "%-*s": s left-aligned in width columns.
inline char *put_left(char *out, const char *s, unsigned width)
{
    size_t n = std::strlen(s);
    std::memcpy(out, s, n);
    out += n;
    for (size_t i = n; i < width; i++)
        *out++ = ' ';
    return out;
}

// "%*s": s right-aligned in width columns.
inline char *put_right(char *out, const char *s, unsigned width)
{
    size_t n = std::strlen(s);
    for (size_t i = n; i < width; i++)
        *out++ = ' ';
    std::memcpy(out, s, n);
    return out + n;
}

// "%s" of a constant text (a label of a report), its length known when
// compiled.
template <size_t N>
inline char *put_label(char *out, const char (&s)[N])
{
    std::memcpy(out, s, N - 1);
    return out + N - 1;
}
