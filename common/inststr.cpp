#include "inststr.h"

// TODO: process title writer (handler issue).
void inststr(int, char **, const char *) {}
