// zlib, the reference of the inflate benchmark, behind plain functions (its
// header cannot share a translation unit with Kelpa's CRC header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zref {

// A raw deflate stream (no zlib header) of data.
std::vector<uint8_t> deflate_raw(const std::vector<uint8_t> &data, int level, int strategy);

// Decodes a raw stream into out (which must have room for all of it) and
// returns the number of bytes produced, or -1 on error.  The stream state
// is kept between calls, as an application decoding many members would.
long inflate_raw(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_room);

// Decodes a raw stream into a 32 KB buffer, piece after piece, and returns
// the number of bytes produced, or -1 on error.
long inflate_pieces(const uint8_t *in, size_t in_size);

uint32_t crc32(uint32_t crc, const uint8_t *data, size_t size);

// Reads a raw stream from fd (from its start) in 8 KB blocks, decodes it
// into a 32 KB buffer and returns the CRC-32 of the output, as a member
// reader would; 0 on error.
uint32_t test_member(int fd);

const char *version();

// Strategy constants, so that callers need not include zlib.h.
extern const int default_strategy, huffman_only, rle;

}  // namespace zref
