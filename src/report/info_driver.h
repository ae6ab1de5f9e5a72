// Lystrel mode: option parser and the walk over the central directory.
#pragma once

int ly_opts(int *pargc, char ***pargv);
int lystrel();
