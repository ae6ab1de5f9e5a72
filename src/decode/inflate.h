// Deflate (RFC 1951) decoding of one member or in-memory block.
#pragma once

struct HuftEntry;

int inflate();
int inflate_free();
int inflate_codes(HuftEntry *lit_table, HuftEntry *dist_table, int lit_bits, int dist_bits);
