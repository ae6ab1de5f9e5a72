// Admission of one selected member and its decoding and verification.
#pragma once

// Fills *cur_member from central_hdr; non-zero when the member is kept.
int admit_member();
int decode_member();

// Starts a report on the member's open progress line (" bad CRC", " incorrect
// password"): the line of -c data ended, the name first when the report
// starts a line of its own.
void begin_member_report();
