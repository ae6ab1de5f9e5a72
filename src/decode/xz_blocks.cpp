// Whether an xz member may be decoded on several threads with more memory
// than one dictionary.
//
// liblzma's threaded decoder runs one worker per block and keeps each
// block's input and output whole, so its need grows with the number of
// workers; it takes as many as its memory limit allows.  That limit is also
// the one that stops a stream whose dictionary is too large, so raising it
// alone would let such a stream through.  This file checks the stream first,
// from the archive file, and raises the limit only for a stream whose every
// block was seen.
//
// An xz stream is
//   stream header   12 bytes: magic, flags (the check type), CRC-32
//   blocks          each: header (its size / 4 - 1 in the first byte,
//                   then flags, the compressed and uncompressed sizes when
//                   present, the filter chain with the dictionary size),
//                   compressed data, 0-3 bytes of padding, the check
//   index           a 0 byte, the number of blocks, their sizes, CRC-32
//   stream footer   12 bytes: CRC-32, the index size, flags, "YZ"
// A block header that gives its compressed size says where the next block
// begins.  liblzma checks that every block is exactly as long as its
// header says, so the headers it reads are the ones found here; the index
// must end where the stream footer at the end of the member's data says,
// so no second stream can follow unseen.

#include "decode/xz_blocks.h"

#if KELPA_HAVE_LZMA
#include <lzma.h>
#endif

#include "archive/input.h"
#include "decode/codecs.h"
#include "decode/method_libs.h"

#if KELPA_HAVE_LZMA && LZMA_VERSION >= 50040002

namespace {

constexpr unsigned STREAM_HEADER = LZMA_STREAM_HEADER_SIZE;  // 12, also the footer
constexpr unsigned MAX_BLOCKS = 1024;                        // more are not walked
constexpr uint64_t MAX_INDEX = 16 + uint64_t{MAX_BLOCKS} * 2 * LZMA_VLI_BYTES_MAX;
constexpr uint64_t INDEX_MEMORY = uint64_t{1} << 20;

// The dictionary that a filter of the chain needs; 0 for filters that have
// none.
uint64_t dictionary_of(const lzma_filter &f)
{
    if (f.id != LZMA_FILTER_LZMA1 && f.id != LZMA_FILTER_LZMA2)
        return 0;
    const auto *o = static_cast<const lzma_options_lzma *>(f.options);
    return o == nullptr ? 0 : o->dict_size;
}

// The total length of the block whose header begins at pos (its first n
// bytes read into head), or 0 when the walk cannot go past it: damage, no
// compressed size, or a dictionary over the limit.
uint64_t block_at(const uint8_t *head, unsigned n, int64_t pos, int64_t end, const lzma_stream_flags &flags)
{
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = flags.check;
    block.header_size = lzma_block_header_size_decode(head[0]);
    block.filters = filters;
    if (block.header_size > n || lzma_lib().lzma_block_header_decode(&block, nullptr, head) != LZMA_OK)
        return 0;
    uint64_t dictionary = 0;
    for (int i = 0; filters[i].id != LZMA_VLI_UNKNOWN; i++) {
        uint64_t d = dictionary_of(filters[i]);
        dictionary = d > dictionary ? d : dictionary;
    }
    lzma_lib().lzma_filters_free(filters, nullptr);
    if (dictionary > CODEC_MEMORY_LIMIT || block.compressed_size == LZMA_VLI_UNKNOWN)
        return 0;
    lzma_vli total = lzma_lib().lzma_block_total_size(&block);
    return total == 0 || total > static_cast<uint64_t>(end - pos) ? 0 : total;
}

// True when the index at pos lists exactly `blocks` blocks and ends at the
// stream footer that closes the member's data at end.
bool index_closes(int64_t pos, int64_t end, const lzma_stream_flags &flags, unsigned blocks)
{
    uint8_t foot[STREAM_HEADER];
    lzma_stream_flags footer;
    if (end - pos < static_cast<int64_t>(STREAM_HEADER) ||
        pread_archive(end - STREAM_HEADER, foot, STREAM_HEADER) != STREAM_HEADER ||
        lzma_lib().lzma_stream_footer_decode(&footer, foot) != LZMA_OK || lzma_lib().lzma_stream_flags_compare(&flags, &footer) != LZMA_OK)
        return false;
    uint64_t size = footer.backward_size;
    if (size > MAX_INDEX || static_cast<uint64_t>(end - STREAM_HEADER - pos) != size)
        return false;
    uint8_t buf[MAX_INDEX];
    if (pread_archive(pos, buf, static_cast<unsigned>(size)) != size)
        return false;
    lzma_index *index = nullptr;
    uint64_t memory = INDEX_MEMORY;
    size_t used = 0;
    if (lzma_lib().lzma_index_buffer_decode(&index, &memory, nullptr, buf, &used, size) != LZMA_OK)
        return false;
    bool whole = used == size && lzma_lib().lzma_index_block_count(index) == blocks;
    lzma_lib().lzma_index_end(index, nullptr);
    return whole;
}

}  // namespace

bool xz_blocks_seen(int64_t pos, int64_t size)
{
    if (size < 0 || pos > INT64_MAX - size)
        return false;
    const int64_t end = pos + size;
    uint8_t head[STREAM_HEADER];
    lzma_stream_flags flags;
    if (size < 2 * STREAM_HEADER || pread_archive(pos, head, STREAM_HEADER) != STREAM_HEADER ||
        lzma_lib().lzma_stream_header_decode(&flags, head) != LZMA_OK)
        return false;
    pos += STREAM_HEADER;
    for (unsigned blocks = 0;; blocks++) {
        uint8_t block[LZMA_BLOCK_HEADER_SIZE_MAX];
        int64_t room = end - pos;
        if (room <= 0)
            return false;
        unsigned n = pread_archive(pos, block, room < LZMA_BLOCK_HEADER_SIZE_MAX ? static_cast<unsigned>(room)
                                                                                  : LZMA_BLOCK_HEADER_SIZE_MAX);
        if (n == 0)
            return false;
        if (block[0] == 0)  // the index
            return blocks >= 2 && index_closes(pos, end, flags, blocks);
        uint64_t total = blocks < MAX_BLOCKS ? block_at(block, n, pos, end, flags) : 0;
        if (total == 0)
            return false;
        pos += static_cast<int64_t>(total);
    }
}

#else

bool xz_blocks_seen(int64_t, int64_t)
{
    return false;
}

#endif
