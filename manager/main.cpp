// SPDX-License-Identifier: GPL-2.0-or-later
// vantid, the manager daemon.  Compiled once per built program: the handler
// path is this program's build setting.
#include "endsessions.h"
#include "log.h"
#include "pptpmanager.h"
#include "reload.h"
#include "slots.h"
#include "vantid.h"

#include <cstring>

const char *const vantilink_path = VANTILINK_PATH;

int main(int argc, char **argv)
{
    log_open();
    // Until detaching (for good with -f) messages also reach the terminal.
    log_copy_to_terminal();
    log_set_debug_flag(&pptp_debug);

    // A check answers on standard error, also before its option is read.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-n") == 0 || std::strcmp(argv[i], "--check") == 0)
            log_copy_to_stderr();

    startup_files files;
    int status = parse_options(argc, argv, files);
    if (status >= 0)
        return status;
    if (files.mode == run_mode::check)
        return check_configuration(files);
    if (files.mode == run_mode::stop_sessions)
        return end_sessions();
    const std::string config_file = files.config_path; // complete_settings lets it go
    status = complete_settings(files);
    if (status >= 0)
        return status;
    status = check_ppp();
    if (status >= 0)
        return status;
    if (!files.foreground)
        detach();
    write_pidfile(files.pid_path);
    reload_remember(argc, argv, config_file);

    pptp_manager(argc, argv);
    slot_free();
    return 0;
}
