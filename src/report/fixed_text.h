// Fixed-width numbers and fields of the listings, formatted by hand: a
// listing line is a few of these, and formatting them through printf costs
// more than everything else a line needs.  Each writes exactly what the
// printf conversion named beside it writes and returns the end of its text
// (no terminator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// "%*llu": v right-aligned in width columns (wider when it has more digits).
inline char *put_uint(char *out, uint64_t v, unsigned width)
{
    char digits[20];
    unsigned n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (unsigned i = n; i < width; i++)
        *out++ = ' ';
    while (n > 0)
        *out++ = digits[--n];
    return out;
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
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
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
