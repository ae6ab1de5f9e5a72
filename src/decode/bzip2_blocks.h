// bzip2 members decoded block by block on worker threads (libbz2 decodes
// each block as a stream of its own).  Part of decode/codecs.
#pragma once

#include "decode/codec_step.h"

// True when the worker threads are running (started at the first call);
// false on a single processor or when they cannot be had, and then the
// member is decoded as one stream.
bool bzip2_blocks_ready();

extern const Codec bzip2_blocks_codec;

// Stops the workers and releases their memory.
void bzip2_blocks_free();
