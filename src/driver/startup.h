// Start-up: personality choice, options from the environment and the
// command line, and the split of the remaining arguments.
#pragma once

// Runs the whole program; the result is the exit status.
int kelpa(int argc, char **argv);

// Inserts the words of the first non-empty variable of name and alt_name
// after the program name.  May end the process (status 2).
void envargs(int *pargc, char ***pargv, const char *name, const char *alt_name);

// Extraction-mode option parser.  On success returns 0 with the vector at
// the archive name and the count at the number of arguments after it.
int kl_opts(int *pargc, char ***pargv);
