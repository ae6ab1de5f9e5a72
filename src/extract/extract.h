// The extraction driver: batches of selected members, local headers,
// existing-file decisions, closing reports.
#pragma once

int extract_or_test_files();
