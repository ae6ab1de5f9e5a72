// The CRC-32 of the ZIP format (reflected polynomial 0xEDB88320).
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t crc32(uint32_t crc, const uint8_t *data, size_t byte_count);

// The 256-entry table, built at the first call; NULL if it cannot be had.
const uint32_t *get_crc_table();
