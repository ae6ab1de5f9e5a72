// Wildcard matching, bounded case-insensitive comparison, display filter.
#pragma once

int match(const char *string, const char *pattern, int ignore_case);
int zstrnicmp(const char *s1, const char *s2, int n);

// Printable copy of raw (control bytes as caret pairs); space must hold
// twice the length of raw plus one.
char *fnfilter(const char *raw, char *space);

// The current entry's name (filename) through fnfilter, written into the
// name-filter area of work_area, where messages may take it as an argument.
char *fnfilter_name();
