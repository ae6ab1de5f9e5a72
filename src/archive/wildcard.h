// Expansion of wildcard archive names against their directory.
#pragma once

// Next name matching pattern (pattern is read on a first call only), or
// NULL when exhausted.  The result has room for four more characters.
char *do_wild(const char *pattern);
int iswild(const char *s);
