// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up of the manager: command line, configuration keys and their
// precedence, the checks of pppd, detaching and the pid file.
#include "vantid.h"

#include "addrpool.h"
#include "configfile.h"
#include "log.h"
#include "slots.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

int pptp_connections = 100;
int pptp_connections_given = 0;
int pptp_stimeout = 10;
int pptp_authtimeout = AUTH_TIMEOUT_DEFAULT;
int pptp_authtries = AUTH_TRIES_DEFAULT;
int pptp_debug = 0;
int pptp_noipparam = 0;
int pptp_logwtmp = 0;
int pptp_delegate = 0;
int pptp_source_limit = DEFAULT_SOURCE_LIMIT;
int pptp_source_rate = DEFAULT_SOURCE_RATE;
int pptp_source_burst = DEFAULT_SOURCE_BURST;
// An empty optional means not given so far, which is what lets complete_settings fill it from the
// configuration file.
std::optional<std::string> bindaddr;
std::optional<std::string> speedstr;
std::optional<std::string> pppdoptstr;
std::optional<std::string> ppp_binary;

namespace {

// Negative, because 0 and above are exit statuses that main returns at once.
constexpr int GO_ON = -1;

// Which per-source bounds the command line gave (they win over the keys).
bool source_limit_given = false;
bool source_rate_given = false;
bool source_burst_given = false;

// Long options return 0; their index picks the short letter at the same
// position in long_letters.
const option long_options[] = {
    {"conf", required_argument, nullptr, 0},
    {"debug", no_argument, nullptr, 0},
    {"ppp", required_argument, nullptr, 0},
    {"fg", no_argument, nullptr, 0},
    {"help", no_argument, nullptr, 0},
    {"noipparam", no_argument, nullptr, 0},
    {"listen", required_argument, nullptr, 0},
    {"option", required_argument, nullptr, 0},
    {"pidfile", required_argument, nullptr, 0},
    {"speed", required_argument, nullptr, 0},
    {"stimeout", required_argument, nullptr, 0},
    {"version", no_argument, nullptr, 0},
    {"logwtmp", no_argument, nullptr, 0},
    {"connections", required_argument, nullptr, 0},
    {"delegate", no_argument, nullptr, 0},
    {"check", no_argument, nullptr, 0},
    {"stop-sessions", no_argument, nullptr, 0},
    {"source-limit", required_argument, nullptr, 0},
    {"source-rate", required_argument, nullptr, 0},
    {"source-burst", required_argument, nullptr, 0},
    {"authtimeout", required_argument, nullptr, 0},
    {"authtries", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};
// The last two have no short form: their letters are not options.
constexpr const char *long_letters = "cdefhilopstvwCDnSLRB12";
constexpr const char *short_options = "c:de:fhil:o:p:s:t:vwC:DnSL:R:B:";

// The working directory at start-up: relative paths are taken from it, also
// on a reload after detaching has moved the process to "/".
std::string start_dir;

// path made absolute against start_dir; empty (after a message) when the
// working directory cannot be known.
std::string absolute(const char *path)
{
    if (path[0] == '/' || path[0] == '\0')
        return path;
    if (start_dir.empty()) {
        char buf[4096];
        if (!getcwd(buf, sizeof buf)) {
            log_err("MGR: Cannot make %s absolute: %s", path, std::strerror(errno));
            return {};
        }
        start_dir = buf;
    }
    return start_dir + (start_dir == "/" ? "" : "/") + path;
}

// Sets text to path made absolute; false when that cannot be done.
bool set_absolute(std::optional<std::string> &text, const char *path)
{
    std::string full = absolute(path);
    if (full.empty())
        return false;
    text = std::move(full);
    return true;
}

// A per-source bound's text: a whole number of at least least, else
// fallback (with a complaint).
int bound_value(const char *name, const char *text, int least, int fallback)
{
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < least || n > 1000000) {
        log_err("MGR: Invalid %s: %s, using %d", name, text, fallback);
        return fallback;
    }
    return int(n);
}

// Resolves a listening address into bindaddr; false when it cannot be.
bool set_bindaddr(const char *text)
{
    const char *addr = lookup(text);
    if (!addr) {
        log_err("MGR: Invalid listening address: %s!", text);
        return false;
    }
    // The assignment copies the text, which matters because lookup may return a static buffer.
    bindaddr = addr;
    return true;
}

// The file has the key: its value copied into value (which holds any line).
bool found(const config_text &conf, const char *key, char *value)
{
    const std::string *v = config_value(conf, key);
    if (!v)
        return false;
    std::snprintf(value, CONFIG_VALUE_SIZE, "%s", v->c_str());
    return true;
}

// Every line of the key makes one pool, in file order, as if its items were
// one comma-separated list; without any, the fallback.
void read_pool(const config_text &conf, int selector, const char *key, const char *fallback)
{
    const std::vector<const config_entry *> lines = config_values(conf, key);
    std::string items = lines.empty() ? fallback : "";
    for (size_t i = 0; i < lines.size(); ++i)
        items += (i ? "," : "") + lines[i]->value;
    processIPStr(selector, items.data());
}

} // namespace

void showusage()
{
    std::printf("\nvantid v%s\n", VANTID_VERSION);
    std::printf("Usage: vantid [options], where options are:\n\n");
    std::printf(" [-c] [--conf file]        Specifies the config file to read default\n");
    std::printf("                           settings from (default is %s).\n", DEFAULT_CONFIG_FILE);
    std::printf(" [-d] [--debug]            Turns on debugging (to syslog).\n");
    std::printf(" [-e] [--ppp file]         Use alternate pppd binary, default %s.\n", DEFAULT_PPP_BINARY);
    std::printf(" [-f] [--fg]               Run in foreground.\n");
    std::printf(" [-h] [--help]             Displays this help message.\n");
    std::printf(" [-i] [--noipparam]        Suppress the passing of the client's IP address\n");
    std::printf("                           to PPP, which is done by default otherwise.\n");
    std::printf(" [-l] [--listen x.x.x.x]   Specifies IP of local interface to listen to.\n");
    std::printf(" [-o] [--option file]      Specifies the PPP options file to use\n");
    std::printf("                           (default is /etc/ppp/options).\n");
    std::printf(" [-p] [--pidfile file]     Specifies the file to write the process ID to\n");
    std::printf("                           (default is /var/run/vantid.pid).\n");
    std::printf(" [-s] [--speed baud]       Specifies the baud speed for the PPP daemon\n");
    std::printf("                           (default is 115200).\n");
    std::printf(" [-t] [--stimeout seconds] Specifies the timeout for the first packet. This is a DOS protection\n");
    std::printf("                           (default is 10).\n");
    std::printf(" [-v] [--version]          Displays the vantid version number.\n");
    std::printf(" [-w] [--logwtmp]          Update wtmp as users login.\n");
    std::printf(" [-C] [--connections n]    Limit on number of connections.\n");
    std::printf(" [-D] [--delegate]         Delegate IP allocation to pppd.\n");
    std::printf(" [-n] [--check]            Check the configuration and exit: 0 when good,\n");
    std::printf("                           1 with the message when not.\n");
    std::printf(" [-S] [--stop-sessions]    End every session of this server in order and exit.\n");
    std::printf("      [--authtimeout seconds] A call must authenticate within this time\n");
    std::printf("                           (default is %d).\n", AUTH_TIMEOUT_DEFAULT);
    std::printf("      [--authtries n]      Calls a connection may start without one\n");
    std::printf("                           authenticating (default is %d).\n", AUTH_TRIES_DEFAULT);
    std::printf("\n\nLogs and debugging go to syslog as DAEMON.");
    std::printf("\n\nCommand line options will override any default settings and any settings\n");
    std::printf("specified in the config file (default config file: %s).\n\n", DEFAULT_CONFIG_FILE);
}

// An option or key that overrides the other: set once from the command line.
bool authtimeout_given = false;
bool authtries_given = false;

// A whole decimal number in [low, high] into *out; else a message and false.
bool set_bounded(int &out, const char *name, const char *text, int low, int high)
{
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < low || n > high) {
        log_err("MGR: %s must be a whole number from %d to %d, not \"%s\"", name, low, high, text);
        return false;
    }
    out = int(n);
    return true;
}

// Returns name itself when it already reads as an IPv4 address, otherwise the resolver's first
// address as text in inet_ntoa's static buffer, which the next inet_ntoa call overwrites. Null
// means no IPv4 address was found.
const char *lookup(const char *name)
{
    // 255.255.255.255 reads as INADDR_NONE and so goes to the resolver.
    if (inet_addr(name) != INADDR_NONE)
        return name;
    const hostent *host = gethostbyname(name);
    if (!host || host->h_addrtype != AF_INET || !host->h_addr_list[0])
        return nullptr;
    // Copied bytewise, since the list holds plain char pointers that promise no alignment for an
    // in_addr.
    in_addr addr;
    std::memcpy(&addr, host->h_addr_list[0], sizeof addr);
    return inet_ntoa(addr);
}

int parse_options(int argc, char **argv, startup_files &files)
{
    // Known before detaching, for the paths that a reload reads later.
    if (start_dir.empty()) {
        char buf[4096];
        if (getcwd(buf, sizeof buf))
            start_dir = buf;
    }
    for (;;) {
        int index = 0;
        int c = getopt_long(argc, argv, short_options, long_options, &index);
        if (c == -1)
            return GO_ON;
        if (c == 0)
            c = long_letters[index];
        switch (c) {
        case 'c': {
            // A reload reads the file itself, once.
            FILE *f = files.reloading ? nullptr : std::fopen(optarg, "r");
            if (!f && !files.reloading) {
                log_err("MGR: Config file not found!");
                return 1;
            }
            if (f)
                std::fclose(f);
            files.config_path = absolute(optarg);
            if (files.config_path.empty())
                return 1;
            break;
        }
        case 'd':
            pptp_debug = 1;
            break;
        case 'e':
            if (!set_absolute(ppp_binary, optarg))
                return 1;
            break;
        case 'f':
            files.foreground = 1;
            break;
        case 'h':
            showusage();
            return 0;
        case 'i':
            pptp_noipparam = 1;
            break;
        case 'l':
            if (!set_bindaddr(optarg))
                return 1;
            break;
        case 'o':
            if (!set_absolute(pppdoptstr, optarg))
                return 1;
            break;
        case 'p':
            files.pid_path = absolute(optarg);
            if (files.pid_path.empty())
                return 1;
            files.pid_given = true;
            break;
        case 's':
            speedstr = optarg;
            break;
        case 't':
            pptp_stimeout = std::atoi(optarg);
            break;
        case 'v':
            std::printf("vantid v%s\n", VANTID_VERSION);
            return 0;
        case 'w':
            pptp_logwtmp = 1;
            break;
        case 'C':
            pptp_connections = std::atoi(optarg);
            pptp_connections_given = 1;
            break;
        case 'D':
            pptp_delegate = 1;
            break;
        case 'n':
            files.mode = run_mode::check;
            break;
        case 'S':
            files.mode = run_mode::stop_sessions;
            break;
        case 'L':
            pptp_source_limit = bound_value("per-source limit", optarg, 1, DEFAULT_SOURCE_LIMIT);
            source_limit_given = true;
            break;
        case 'R':
            pptp_source_rate = bound_value("per-source rate", optarg, 0, DEFAULT_SOURCE_RATE);
            source_rate_given = true;
            break;
        case 'B':
            pptp_source_burst = bound_value("per-source burst", optarg, 1, DEFAULT_SOURCE_BURST);
            source_burst_given = true;
            break;
        case '1':
            if (!set_bounded(pptp_authtimeout, "authtimeout", optarg, AUTH_TIMEOUT_MIN,
                             AUTH_TIMEOUT_MAX))
                return 1;
            authtimeout_given = true;
            break;
        case '2':
            if (!set_bounded(pptp_authtries, "authtries", optarg, AUTH_TRIES_MIN, AUTH_TRIES_MAX))
                return 1;
            authtries_given = true;
            break;
        default:
            showusage();
            return 1;
        }
    }
}

bool read_config(const std::string &path, config_text &out, config_read &result)
{
    config_error bad;
    result = config_parse(path.c_str(), out, bad);
    if (result == config_read::refused) {
        log_err("MGR: Config file %s refused: line %d: %s", path.c_str(), bad.line, bad.why.c_str());
        return false;
    }
    return true;
}

int complete_settings(startup_files &files)
{
    // The file read once; one value buffer, reused for every key.
    config_text read_now;
    config_read result;
    if (!files.text && !read_config(files.config_path, read_now, result))
        return 1;
    const config_text &conf = files.text ? *files.text : read_now;
    char value[CONFIG_VALUE_SIZE];

    if (found(conf, "connections", value)) {
        const int n = std::atoi(value);
        pptp_connections = n >= 1 ? n : 100;
        pptp_connections_given = 1;
    }
    if (pptp_connections < 0) {
        // Only -C can give this; a table cannot have fewer than 0 slots.
        log_err("MGR: Invalid number of connections: %d!", pptp_connections);
        return 1;
    }
    if (slot_init(pptp_connections) < 0) {
        log_err("MGR: Not enough memory for %d connection slots!", pptp_connections);
        return 1;
    }

    if (!pptp_debug && found(conf, "debug", value))
        pptp_debug = 1;
    if (pptp_stimeout == 0 && found(conf, "stimeout", value)) {
        const int n = std::atoi(value);
        pptp_stimeout = n >= 1 ? n : 10;
    }
    if (!pptp_noipparam && found(conf, "noipparam", value))
        pptp_noipparam = 1;
    if (!bindaddr && found(conf, "listen", value) && !set_bindaddr(value))
        return 1;
    if (!speedstr && found(conf, "speed", value))
        speedstr = value;
    if (!pppdoptstr && found(conf, "option", value) && !set_absolute(pppdoptstr, value))
        return 1;
    if (!ppp_binary && found(conf, "ppp", value) && !set_absolute(ppp_binary, value))
        return 1;
    if (!pptp_logwtmp && found(conf, "logwtmp", value))
        pptp_logwtmp = 1;
    if (!pptp_delegate && found(conf, "delegate", value))
        pptp_delegate = 1;
    if (!source_limit_given && found(conf, "sourcelimit", value))
        pptp_source_limit = bound_value("per-source limit", value, 1, DEFAULT_SOURCE_LIMIT);
    if (!source_rate_given && found(conf, "sourcerate", value))
        pptp_source_rate = bound_value("per-source rate", value, 0, DEFAULT_SOURCE_RATE);
    if (!source_burst_given && found(conf, "sourceburst", value))
        pptp_source_burst = bound_value("per-source burst", value, 1, DEFAULT_SOURCE_BURST);
    if (!authtimeout_given && found(conf, "authtimeout", value) &&
        !set_bounded(pptp_authtimeout, "authtimeout", value, AUTH_TIMEOUT_MIN, AUTH_TIMEOUT_MAX))
        return 1;
    if (!authtries_given && found(conf, "authtries", value) &&
        !set_bounded(pptp_authtries, "authtries", value, AUTH_TRIES_MIN, AUTH_TRIES_MAX))
        return 1;
    if (!files.pid_given) {
        files.pid_path = found(conf, "pidfile", value) ? absolute(value) : DEFAULT_PID_FILE;
        if (files.pid_path.empty())
            return 1;
    }

    // The remote pool first: it may lower the limit that bounds the local one.
    if (!pptp_delegate) {
        read_pool(conf, POOL_REMOTE, "remoteip", DEFAULT_REMOTE_POOL);
        read_pool(conf, POOL_LOCAL, "localip", DEFAULT_LOCAL_POOL);
    }

    files.config_path.clear();
    files.config_path.shrink_to_fit();
    if (!ppp_binary)
        ppp_binary = DEFAULT_PPP_BINARY;
    return GO_ON;
}

int delegate_limit()
{
    return pptp_connections_given && pptp_connections >= 1 ? pptp_connections
                                                           : DELEGATE_HANDLER_CEILING;
}

void settings_reset()
{
    pptp_connections = 100;
    pptp_connections_given = 0;
    pptp_stimeout = 10;
    pptp_authtimeout = AUTH_TIMEOUT_DEFAULT;
    pptp_authtries = AUTH_TRIES_DEFAULT;
    authtimeout_given = authtries_given = false;
    pptp_debug = 0;
    pptp_noipparam = 0;
    pptp_logwtmp = 0;
    pptp_delegate = 0;
    bindaddr.reset();
    speedstr.reset();
    pppdoptstr.reset();
    ppp_binary.reset();
    pptp_source_limit = DEFAULT_SOURCE_LIMIT;
    pptp_source_rate = DEFAULT_SOURCE_RATE;
    pptp_source_burst = DEFAULT_SOURCE_BURST;
    source_limit_given = source_rate_given = source_burst_given = false;
}

int check_configuration(startup_files &files)
{
    // The server would start without the file, on its defaults; a check of
    // a file that cannot be read fails.
    // (fopen takes a directory; its read would fail later, so ask first.)
    FILE *f = std::fopen(files.config_path.c_str(), "r");
    struct stat st{};
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        f = nullptr;
        errno = EISDIR;
    }
    if (!f) {
        log_err("MGR: Cannot read %s: %s", files.config_path.c_str(), std::strerror(errno));
        return 1;
    }
    std::fclose(f);
    const std::string path = files.config_path;
    if (complete_settings(files) >= 0 || check_ppp() >= 0)
        return 1;
    std::printf("vantid: %s: configuration OK\n", path.c_str());
    return 0;
}

// Needs complete_settings first. It runs ahead of detach, while its messages can still reach the
// terminal.
int check_ppp()
{
    if (access(ppp_binary->c_str(), X_OK) < 0) {
        log_err("MGR: PPP binary %s not executable", ppp_binary->c_str());
        return 1;
    }
    // Without an options file there is nothing to check here.
    if (pppdoptstr && access(pppdoptstr->c_str(), R_OK) < 0) {
        log_err("MGR: PPP options file %s not readable", pppdoptstr->c_str());
        return 1;
    }
    return GO_ON;
}

// Must come before write_pidfile: daemon forks, and the child that carries on has a new pid.
void detach()
{
    log_close();
    // daemon() below points standard input at /dev/null all the same.
    std::FILE *in = std::freopen("/dev/null", "r", stdin);
    (void)in;
    // Working directory "/", standard streams to /dev/null, and on in a
    // background child; a failure leaves the server in the foreground.
    const int r = daemon(0, 0);
    (void)r;
    // The original process exits inside daemon when the fork succeeds, so this runs in the child,
    // or in the original process if daemon failed.
    log_open();
}

// A failure is logged but does not stop the manager. After detaching, a relative path is taken
// from the root directory.
void write_pidfile(const std::string &path)
{
    const int pid = int(getpid());
    // The path may lie in a directory that others can write to: a symlink
    // planted there must not make us truncate its target, and a FIFO must
    // not block start-up.  Only a regular file is truncated, after the checks.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        0644);
    struct stat st;
    // Each step below runs only if the one before it succeeded, so err stays 0 only for a regular,
    // emptied file. EINVAL is set by hand because no call fails for a wrong file type. Saving
    // errno here also keeps the close below from changing what is logged.
    int err = 0;
    if (fd < 0)
        err = errno;
    else if (fstat(fd, &st) < 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (ftruncate(fd, 0) < 0)
        err = errno;
    if (err) {
        if (fd >= 0)
            close(fd);
        log_err("VANTID: failed to open(%s), errno=%d\n", path.c_str(), err);
        return;
    }
    // Even the longest int, 11 characters, fits with its newline and null.
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%d\n", pid);
    // Only len bytes are written, without the null: pid 1234 gives 5 bytes.
    const ssize_t r = write(fd, text, size_t(len));
    (void)r;
    close(fd);
}
