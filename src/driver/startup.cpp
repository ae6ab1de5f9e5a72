// PLACEHOLDER: replaced by the real module.
#include "driver/startup.h"
#include "driver/globals.h"
int kelpa(int, char **) { return 3; }
void envargs(int *, char ***, const char *, const char *) {}
int kl_opts(int *, char ***) { return 3; }
