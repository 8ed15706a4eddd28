#include "vantilink.h"

int main(int argc, char **argv) { return vantilink_main(argc, argv); }
