// Lystrel detailed report of one central-directory entry.
#pragma once

#include <cstdint>

struct LyText;

int ly_member_report(int64_t expected_offset);

// The same report, continuing the caller's pending text (the driver's
// banner), so that both usually go out in one write.
int ly_member_report_after(LyText *lead, int64_t expected_offset);
