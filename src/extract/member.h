// Admission of one selected member and its decoding and verification.
#pragma once

// Fills *cur_member from central_hdr; non-zero when the member is kept.
int admit_member();
int decode_member();
