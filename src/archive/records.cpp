// PLACEHOLDER: replaced by the real module.
#include "archive/records.h"
#include "driver/globals.h"
int get_cdir_ent() { return 51; }
int process_cdir_file_hdr() { return 51; }
int process_local_file_hdr() { return 51; }
int do_string(uint16_t, unsigned) { return 51; }
int ef_scan_for_arux(const uint8_t *, unsigned, int32_t *, uint16_t *) { return 0; }
