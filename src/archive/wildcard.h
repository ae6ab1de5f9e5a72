// Expansion of wildcard archive names against their directory.
#pragma once

// Next name matching pattern (pattern is read on a first call only), or
// NULL when exhausted.  The result has room for four more characters.
char *do_wild(const char *pattern);
int iswild(const char *s);

// Number of names refused (too long for the result buffer) since the last
// call; each was reported when it was met.
int do_wild_refused();
