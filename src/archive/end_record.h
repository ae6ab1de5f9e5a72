// Backward search for the end-of-central-directory record, and the
// extraction mode's archive-comment step.
#pragma once

#include <cstdint>

// Searches the last search_length bytes; 0 found, 2 not found, 51 cut short.
int find_end_record(int64_t search_length);
int kl_end_central();
