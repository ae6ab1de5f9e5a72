// Usage and version screens of both personalities.
#pragma once

// Shows the usage of the current personality: on standard output and 0
// when error is 0, else on standard error and 10.
int usage(int error);

// Writes the "Compiled with ..." line.
void version();

// The whole version screen of the extraction mode (or the bare version
// number when qflag is above 3).
void show_version_info();
