// The loop over archives and the per-archive checks before dispatch.
#pragma once

int process_zipfiles();
