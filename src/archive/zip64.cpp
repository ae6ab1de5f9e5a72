// Archives of any size.
#include "archive/zip64.h"

#include "state/globals.h"

int64_t classic_offset(int64_t v)
{
    if (G.archive_size > INT32_MAX)
        return v;
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}
