// Deflate (RFC 1951) decoding of one member or in-memory block, and of
// Deflate64 members.
#pragma once

struct HuftEntry;

int inflate();
// Deflate64 (64 KB window, longer lengths and distances); 3 when its
// window cannot be had.
int inflate64();
int inflate_free();
int inflate_codes(HuftEntry *lit_table, HuftEntry *dist_table, int lit_bits, int dist_bits);
