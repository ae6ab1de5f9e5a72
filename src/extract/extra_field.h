// Verification of local extra fields while testing, and decoding of
// compressed blocks into memory.
#pragma once

#include <cstdint>

int test_extra_field(const uint8_t *field, unsigned length);
int test_ea_block(const uint8_t *block, unsigned data_length);
int memextract(uint8_t *target, uint32_t target_size, const uint8_t *source, uint32_t source_size);
