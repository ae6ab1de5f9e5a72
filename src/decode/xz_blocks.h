// The check that lets an xz member of many blocks be decoded on several
// threads with more memory than one dictionary (decode/codecs).
#pragma once

#include <cstdint>

// True when the size bytes of the archive file at pos hold exactly one xz
// stream of two or more blocks, every block header giving its compressed
// size and a dictionary within CODEC_MEMORY_LIMIT, and the index closing the
// stream where its footer says.  Reads with pread; the input is not moved.
bool xz_blocks_seen(int64_t pos, int64_t size);
