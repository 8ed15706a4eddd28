// SPDX-License-Identifier: GPL-2.0-or-later
#include "reload.h"

#include "handlers.h"
#include "log.h"
#include "slots.h"
#include "vantid.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> command_line;

// The settings from the command line and the file, as start-up reads them.
bool read_settings()
{
    settings_reset();
    std::vector<char *> argv;
    for (std::string &arg : command_line)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    optind = 0; // getopt starts afresh
    startup_files files;
    const int saved_opterr = opterr;
    opterr = 0;
    const bool ok = parse_options(int(argv.size() - 1), argv.data(), files) < 0 &&
                    complete_settings(files) < 0 && check_ppp() < 0;
    opterr = saved_opterr;
    return ok;
}

// The whole reading done in a child, which reports by its exit status: a bad
// pool address ends the reading with exit(1), and must not end the manager.
bool settings_would_load()
{
    const pid_t pid = fork();
    if (pid < 0) {
        log_err("MGR: Configuration not reloaded: fork: %s", std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        signal(SIGCHLD, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        _exit(read_settings() ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

void reload_remember(int argc, char **argv)
{
    command_line.assign(argv, argv + argc);
}

bool reload_configuration()
{
    log_info("MGR: Reloading the configuration");
    if (!settings_would_load()) {
        log_err("MGR: Configuration not reloaded (see the message above): the running one stays");
        return false;
    }
    // The places of live handlers, kept over the new table.
    std::vector<held_place> live(static_cast<size_t>(slot_table_count()));
    live.resize(size_t(slot_live_places(live.data(), int(live.size()))));
    if (!read_settings())
        log_err("MGR: The configuration changed while it was reloaded; reload again");
    for (const held_place &p : live)
        if (!slot_hold(p))
            log_err("MGR: Not enough memory to hold %s for handler %d", p.remote, p.pid);
    const int limit = pptp_delegate ? delegate_limit() : pptp_connections;
    if (!handlers_reserve(limit + handlers_live()))
        log_err("MGR: Not enough memory for a table of %d handlers", limit + handlers_live());
    log_info("MGR: Configuration reloaded: %d live handler%s kept, %s", handlers_live(),
             handlers_live() == 1 ? "" : "s",
             pptp_delegate ? "pppd chooses the addresses" : "addresses from the pool");
    if (!pptp_delegate)
        log_info("MGR: Maximum of %d connections available", pptp_connections);
    return true;
}
