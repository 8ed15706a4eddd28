// SPDX-License-Identifier: GPL-2.0-or-later
#include "log.h"
#include "vantilink.h"

int main(int argc, char **argv)
{
    // A handler of a manager that runs on a terminal (-f) shares its
    // standard error, and so its terminal copy of the messages.
    log_copy_to_terminal();
    return vantilink_main(argc, argv);
}
