// Readers of the ZIP records: central and local headers, and the variable
// parts (names, extra fields, comments) that follow them.
#pragma once

#include <cstdint>
#include <ctime>

// Reads the next four bytes into sig_buf and compares them with sig.
// A signature cut short by the end of the file never matches: bytes that
// were not read are not compared.
enum SigRead { SIG_NONE, SIG_OTHER, SIG_MATCH };  // nothing read, differs, matches
SigRead read_signature(const char *sig);

int get_cdir_ent();
int process_cdir_file_hdr();
int process_local_file_hdr();
int do_string(uint16_t length, unsigned mode);

// Finds the first usable "UX" block of an extra field; returns its data
// length (8 or more) or 0.  times gets access and modification time, ids
// the user and group (only when the block has 12 bytes or more).
int ef_scan_for_arux(const uint8_t *field, unsigned field_length, int32_t *times, uint16_t *ids);

// Times in ZIP records (the "UX" block, and MS-DOS times once converted)
// are 32-bit second counts since 1970, read as unsigned: they run to 2106
// rather than turning into 1901 after January 2038.
inline time_t archive_time(int32_t t)
{
    return static_cast<time_t>(static_cast<uint32_t>(t));
}
