// Lystrel detailed report of one central-directory entry.
#pragma once

#include <cstdint>

struct LyText;

// The report of the current member, whose extra field has been read with
// the result extra_code.
int ly_member_report(int64_t expected_offset, int extra_code);

// The same report, continuing the caller's pending text (the driver's
// banner), so that both usually go out in one write.
int ly_member_report_after(LyText *lead, int64_t expected_offset, int extra_code);
