// SPDX-License-Identifier: GPL-2.0-or-later
// vantid's settings, read by the accept loop and the address pools, and the
// start-up steps that main runs in order.
#pragma once

#include "configfile.h"

#include <optional>
#include <string>

constexpr const char *VANTID_VERSION = "1.3.4";
constexpr const char *DEFAULT_CONFIG_FILE = "/etc/vantid.conf";
constexpr const char *DEFAULT_PID_FILE = "/var/run/vantid.pid";
constexpr const char *DEFAULT_PPP_BINARY = "/usr/sbin/pppd";
constexpr const char *DEFAULT_REMOTE_POOL = "192.168.1.1-100";
constexpr const char *DEFAULT_LOCAL_POOL = "192.168.0.1-100";

extern int pptp_connections; // connection limit; slots in the table
// Set when -C or the "connections" key gave the limit: delegate mode then
// holds live handlers to it, else to DELEGATE_HANDLER_CEILING.
extern int pptp_connections_given;
constexpr int DELEGATE_HANDLER_CEILING = 8192;
// The most handlers alive at once in delegate mode.
int delegate_limit();
extern int pptp_stimeout;    // first-packet timeout, seconds
// Per source address: live handlers and connections waiting to be served;
// new connections per second (0: unbounded) and the burst allowed at once.
extern int pptp_source_limit;
extern int pptp_source_rate;
extern int pptp_source_burst;
constexpr int DEFAULT_SOURCE_LIMIT = 64;
constexpr int DEFAULT_SOURCE_RATE = 10;
constexpr int DEFAULT_SOURCE_BURST = 64;
// A call whose peer has not authenticated within authtimeout seconds is
// ended; a connection may start authtries calls without one authenticating.
constexpr int AUTH_TIMEOUT_DEFAULT = 30, AUTH_TIMEOUT_MIN = 5, AUTH_TIMEOUT_MAX = 3600;
constexpr int AUTH_TRIES_DEFAULT = 3, AUTH_TRIES_MIN = 1, AUTH_TRIES_MAX = 100;
extern int pptp_authtimeout;
extern int pptp_authtries;
extern int pptp_debug;
extern int pptp_noipparam;
extern int pptp_logwtmp;
extern int pptp_delegate;
// Texts that are unset until an option or key gives them.
extern std::optional<std::string> bindaddr;
extern std::optional<std::string> speedstr;
extern std::optional<std::string> pppdoptstr;
extern std::optional<std::string> ppp_binary;

void showusage();

// An address text that inet_addr accepts: the argument itself when it
// already is one, else the dotted quad of the resolved host (a static buffer
// of the C library: copy it at once), or null when the name does not resolve.
const char *lookup(const char *name);

enum class run_mode { serve, check, stop_sessions };

// Files that start-up keeps for itself while main runs.
struct startup_files {
    run_mode mode = run_mode::serve;
    std::string config_path = DEFAULT_CONFIG_FILE;
    std::string pid_path = DEFAULT_PID_FILE;
    bool pid_given = false;
    int foreground = 0;
    // The file's lines when they were read already (a reload applies the
    // very lines it checked); null: complete_settings reads config_path.
    const config_text *text = nullptr;
    // A reload: parse_options leaves the file of -c unopened.
    bool reloading = false;
};

// Each step returns -1 to go on, else the exit status for main.
int parse_options(int argc, char **argv, startup_files &files);
int complete_settings(startup_files &files); // configuration keys, slots, pools
// The file at path read whole into out; false, after the message, when it is
// refused.  A file that cannot be opened gives no lines (errno says why).
bool read_config(const std::string &path, config_text &out, config_read &result);
int check_ppp();
// The settings back to their built-in defaults, before a reload reads them.
void settings_reset();
// --check: the configuration keys, pools and pppd checks as start-up makes
// them; "configuration OK" on standard output and 0, else 1 after the message.
int check_configuration(startup_files &files);
void detach();
void write_pidfile(const std::string &path);
