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
std::string config_path;          // the file start-up read, made absolute
bool config_read_at_start = false; // it could be read then

// The settings from the command line and the file's lines in text, as
// start-up makes them; check_programs also looks at pppd and its options
// file on disk.
bool apply_settings(const config_text &text, bool check_programs)
{
    settings_reset();
    std::vector<char *> argv;
    for (std::string &arg : command_line)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    optind = 0; // getopt starts afresh
    startup_files files;
    files.reloading = true;
    const int saved_opterr = opterr;
    opterr = 0;
    bool ok = parse_options(int(argv.size() - 1), argv.data(), files) < 0;
    files.text = &text;
    ok = ok && complete_settings(files) < 0 && (!check_programs || check_ppp() < 0);
    opterr = saved_opterr;
    return ok;
}

// The settings made from text in a child, which reports by its exit
// status: a bad pool address ends the making with exit(1), and must not end
// the manager.
bool settings_would_load(const config_text &text)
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
        _exit(apply_settings(text, true) ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The file's lines, read once; false, after the message, when it is
// refused, or cannot be read although it could at start-up (a file that
// was missing then and is still missing gives the defaults, as there).
bool read_file_once(config_text &text)
{
    config_read result;
    if (!read_config(config_path, text, result))
        return false;
    if (result != config_read::unopenable)
        return true;
    const int err = errno;
    if (config_read_at_start || err != ENOENT) {
        log_err("MGR: Cannot read %s: %s", config_path.c_str(), std::strerror(err));
        return false;
    }
    return true;
}

} // namespace

void reload_remember(int argc, char **argv, const std::string &config_file)
{
    command_line.assign(argv, argv + argc);
    config_path = config_file;
    // Looked at without opening: the file may be a pipe.
    config_read_at_start = access(config_path.c_str(), R_OK) == 0;
}

bool reload_configuration()
{
    log_info("MGR: Reloading the configuration");
    config_text text;
    if (!read_file_once(text) || !settings_would_load(text)) {
        log_err("MGR: Configuration not reloaded (see the message above): the running one stays");
        return false;
    }
    // The places of live handlers, kept over the new table.
    std::vector<held_place> live(static_cast<size_t>(slot_table_count()));
    live.resize(size_t(slot_live_places(live.data(), int(live.size()))));
    // The very lines the child made its settings from: the same settings,
    // whatever happened to the file since.  pppd was looked at there.
    if (!apply_settings(text, false))
        log_err("MGR: The configuration was only partly reloaded (out of memory?); reload again");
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
