// SPDX-License-Identifier: GPL-2.0-or-later
// vantid, the manager daemon.  Compiled once per built program: the handler
// path is this program's build setting.
#include "log.h"
#include "pptpmanager.h"
#include "slots.h"
#include "vantid.h"

const char *const vantilink_path = VANTILINK_PATH;

int main(int argc, char **argv)
{
    log_open();
    // Until detaching (for good with -f) messages also reach the terminal.
    log_copy_to_terminal();
    log_set_debug_flag(&pptp_debug);

    startup_files files;
    int status = parse_options(argc, argv, files);
    if (status >= 0)
        return status;
    status = complete_settings(files);
    if (status >= 0)
        return status;
    status = check_ppp();
    if (status >= 0)
        return status;
    if (!files.foreground)
        detach();
    write_pidfile(files.pid_path);

    pptp_manager(argc, argv);
    slot_free();
    return 0;
}
