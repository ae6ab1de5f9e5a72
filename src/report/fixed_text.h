// Fixed-width numbers and fields of the listings, formatted by hand: a
// listing line is a few of these, and formatting them through printf costs
// more than everything else a line needs.  Each writes exactly what the
// printf conversion named beside it writes and returns the end of its text
// (no terminator).
#pragma once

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

// "%*llu": v right-aligned in width columns (wider when it has more digits).
// The digits are made two at a time, from the right.
inline char *put_uint(char *out, uint64_t v, unsigned width)
{
    char digits[20];
    unsigned n = sizeof digits;
    while (v >= 100) {
        n -= 2;
        std::memcpy(digits + n, digit_pairs.text + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        n -= 2;
        std::memcpy(digits + n, digit_pairs.text + 2 * v, 2);
    } else {
        digits[--n] = static_cast<char>('0' + v);
    }
    unsigned count = sizeof digits - n;
    for (unsigned i = count; i < width; i++)
        *out++ = ' ';
    for (unsigned i = 0; i < count; i++)
        out[i] = digits[n + i];
    return out + count;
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

// "%0*llx" (upper: "%0*llX"): v in hexadecimal, with leading zeros to at
// least digits places.
inline char *put_hex(char *out, uint64_t v, unsigned digits, bool upper = false)
{
    const char *hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char rev[16];
    unsigned n = 0;
    do {
        rev[n++] = hex[v & 15];
        v >>= 4;
    } while (v != 0);
    for (unsigned i = n; i < digits; i++)
        *out++ = '0';
    while (n > 0)
        *out++ = rev[--n];
    return out;
}

// "%0*o": v in octal, with leading zeros to at least digits places.
inline char *put_octal(char *out, uint64_t v, unsigned digits)
{
    char rev[22];
    unsigned n = 0;
    do {
        rev[n++] = static_cast<char>('0' + (v & 7));
        v >>= 3;
    } while (v != 0);
    for (unsigned i = n; i < digits; i++)
        *out++ = '0';
    while (n > 0)
        *out++ = rev[--n];
    return out;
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
