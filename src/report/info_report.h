// Lystrel detailed report of one central-directory entry.
#pragma once

#include <cstdint>

int ly_member_report(int32_t expected_offset);
