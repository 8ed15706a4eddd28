// SPDX-License-Identifier: GPL-2.0-or-later
// vantistat: the live sessions of the vantid server, one line each, as a
// table for people, a wide table with every figure, JSON for scripts or the
// Prometheus text format for monitoring; and, for root, the end of chosen
// sessions.  Listing only reads: the handlers' entries in the status
// directory (common/sessionstat.h), the manager's counters there
// (common/managerstat.h) and the manager's pid file.
//
// Exit status: 0 the listing was written (or the chosen sessions ended);
// 1 no server runs (no live manager and no live session); 2 wrong usage;
// 3 the status directory cannot be read; 4 no live session matches --end;
// 5 ending refused (not root, or a handler could not be signalled).
#include "endsession.h"
#include "managerstat.h"
#include "monoclock.h"
#include "sessionstat.h"
#include "statfmt.h"
#include "statout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int EXIT_LISTED = 0;
constexpr int EXIT_NO_SERVER = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_UNREADABLE = 3;
constexpr int EXIT_NO_MATCH = 4;
constexpr int EXIT_REFUSED = 5;
constexpr const char *DEFAULT_PID_FILE = "/var/run/vantid.pid";
// A handler's disconnect sequence ends within 10 seconds, whatever the
// client does; a little more for pppd and the process's end.
constexpr int64_t END_WAIT_MS = 15000;

enum class form { table, wide, json, metrics };

struct options {
    form output = form::table;
    std::string dir;
    std::string pid_file = DEFAULT_PID_FILE;
    std::string out_file; // empty: standard output
    bool end = false;
    end_selector selector;
};

void usage(FILE *to)
{
    std::fprintf(to,
                 "Usage: vantistat [-w | -j | -m] [-o file] [-d dir] [-p pidfile]\n"
                 "       vantistat --end pid=N|user=NAME|client=ADDR [-d dir] [-p pidfile]\n"
                 "  -w, --wide           every figure, one wide line per session\n"
                 "  -j, --json           one JSON document instead of the table\n"
                 "  -m, --metrics        the Prometheus text exposition format\n"
                 "  -o, --output file    write to file, replaced whole (temporary file, rename)\n"
                 "  -e, --end selector   end the matching sessions (root only)\n"
                 "  -d, --dir dir        the handlers' session entries (default %s)\n"
                 "  -p, --pidfile file   the manager's pid file (default %s)\n"
                 "  -h, --help           this text\n"
                 "  -v, --version        the version\n",
                 sessionstat_dir(), DEFAULT_PID_FILE);
}

// The manager's pid when the pid file names a running vantid, else 0.
long running_manager(const std::string &pid_file)
{
    // A missing file, text that is no number, and a zero or negative pid all end in 0, which
    // callers take as "no manager".
    std::ifstream f(pid_file);
    long pid = 0;
    if (!(f >> pid) || pid <= 0)
        return 0;
    // A pid file can outlive its process and the number can be reused, so the process must also
    // carry the command name vantid and have a nonzero start time. getline drops the newline that
    // ends comm, which lets the name be compared as it is.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "vantid" || process_start_ticks(pid_t(pid)) == 0)
        return 0;
    return pid;
}

// The counters of the running manager: a file left by an earlier one (its
// pid gone, or now another process's) is not shown.
bool live_manager_stats(const std::string &dir, long manager, manager_stats &out)
{
    char path[4096];
    managerstat_path(dir.c_str(), path, sizeof path);
    return manager && managerstat_read(path, out) && long(out.pid) == manager &&
           out.start_ticks == process_start_ticks(pid_t(manager));
}

bool usage_error(const char *fmt, const char *arg, int &exit_now)
{
    std::fprintf(stderr, fmt, arg);
    usage(stderr);
    exit_now = EXIT_USAGE;
    return false;
}

bool parse_args(int argc, char **argv, options &o, int &exit_now)
{
    static const option longs[] = {{"wide", no_argument, nullptr, 'w'},
                                   {"json", no_argument, nullptr, 'j'},
                                   {"metrics", no_argument, nullptr, 'm'},
                                   {"output", required_argument, nullptr, 'o'},
                                   {"end", required_argument, nullptr, 'e'},
                                   {"dir", required_argument, nullptr, 'd'},
                                   {"pidfile", required_argument, nullptr, 'p'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'v'},
                                   {nullptr, 0, nullptr, 0}};
    o.dir = sessionstat_dir();
    opterr = 0; // our own messages, under the program's short name
    int forms = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":wjmo:e:d:p:hv", longs, nullptr)) != -1) {
        switch (c) {
        case 'w':
            o.output = form::wide, ++forms;
            break;
        case 'j':
            o.output = form::json, ++forms;
            break;
        case 'm':
            o.output = form::metrics, ++forms;
            break;
        case 'o':
            o.out_file = optarg;
            break;
        case 'e':
            if (o.end)
                return usage_error("vantistat: one --end at a time%s\n", "", exit_now);
            if (!parse_end_selector(optarg, o.selector))
                return usage_error("vantistat: '%s' is no selector: pid=N, user=NAME or "
                                   "client=ADDR\n", optarg, exit_now);
            o.end = true;
            break;
        case 'd':
            o.dir = optarg;
            break;
        case 'p':
            o.pid_file = optarg;
            break;
        case 'h':
            usage(stdout);
            exit_now = EXIT_LISTED;
            return false;
        case 'v':
            std::printf("vantistat v%s\n", VANTID_VERSION);
            exit_now = EXIT_LISTED;
            return false;
        case ':':
            return usage_error("vantistat: option '%s' needs an argument\n", argv[optind - 1],
                               exit_now);
        default:
            return usage_error("vantistat: unknown option '%s'\n", argv[optind - 1], exit_now);
        }
    }
    if (optind < argc)
        return usage_error("vantistat: unexpected argument '%s'\n", argv[optind], exit_now);
    if (forms > 1)
        return usage_error("vantistat: choose one of -w, -j and -m%s\n", "", exit_now);
    if (o.end && (forms || !o.out_file.empty()))
        return usage_error("vantistat: --end takes no output form%s\n", "", exit_now);
    return true;
}

// Replaces path whole: a reader (node_exporter's textfile collector) sees
// the old file or the new one, never a part.
bool write_whole(const std::string &path, const std::string &text)
{
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? size_t(n) : 0;
    }
    const int err = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0)
        return true;
    const int e = ok ? errno : err;
    unlink(temp.c_str());
    errno = e;
    return false;
}

std::string describe(const session_info &s)
{
    const std::string user = fixed_text(s.user, sizeof s.user);
    return "the session of " + (user.empty() ? std::string("client ") : terminal_text(user, 0) + ", client ") +
           address_text(s.client_addr) + " (handler pid " + std::to_string(s.pid) + ")";
}

int end_matching(const options &o, const session_listing &listing)
{
    // Every match is told first and then waited for, so that many sessions
    // (a whole NAT address) end together rather than one after another.
    int status = EXIT_NO_MATCH;
    std::vector<const session_info *> told;
    std::vector<int> pidfds;
    for (const session_info &s : listing.live) {
        if (!session_matches(s, o.selector))
            continue;
        int err = 0;
        int fd = -1;
        switch (signal_session(s, fd, err)) {
        case end_result::signalled:
            told.push_back(&s);
            pidfds.push_back(fd);
            break;
        case end_result::gone:
            std::printf("vantistat: %s had already ended\n", describe(s).c_str());
            break;
        case end_result::not_handler:
            std::fprintf(stderr, "vantistat: process %u is no vantilink handler; left alone\n",
                         s.pid);
            status = EXIT_REFUSED;
            continue;
        default:
            std::fprintf(stderr, "vantistat: cannot signal %s: %s\n", describe(s).c_str(),
                         std::strerror(err));
            status = EXIT_REFUSED;
            continue;
        }
        if (status == EXIT_NO_MATCH)
            status = EXIT_LISTED;
    }
    const std::vector<end_result> ends = wait_sessions(pidfds, END_WAIT_MS);
    for (size_t i = 0; i < told.size(); ++i) {
        if (ends[i] == end_result::ended)
            std::printf("vantistat: ended %s\n", describe(*told[i]).c_str());
        else
            std::printf("vantistat: told %s to end; it is still in its disconnect sequence\n",
                        describe(*told[i]).c_str());
    }
    if (status == EXIT_NO_MATCH)
        std::fprintf(stderr, "vantistat: no live session matches %s\n", o.selector.text.c_str());
    return status;
}

int no_server_message(const options &o)
{
    std::fprintf(stderr, "vantistat: no vantid server is running (no live vantid named in %s, "
                         "no live session in %s)\n",
                 o.pid_file.c_str(), o.dir.c_str());
    return EXIT_NO_SERVER;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    int status = EXIT_LISTED;
    if (!parse_args(argc, argv, o, status))
        return status;
    // Said before anything is read: the kernel would refuse the signals to
    // root's handlers anyway, after the listing had been read for nothing.
    if (o.end && geteuid() != 0) {
        std::fprintf(stderr, "vantistat: only root may end sessions\n");
        return EXIT_REFUSED;
    }

    status_view v;
    v.dir = o.dir;
    // No directory yet: no handler has run since boot.
    if (!sessionstat_list(o.dir.c_str(), v.listing) && errno != ENOENT) {
        std::fprintf(stderr, "vantistat: cannot read %s: %s\n", o.dir.c_str(), std::strerror(errno));
        return EXIT_UNREADABLE;
    }
    v.manager_pid = running_manager(o.pid_file);
    v.have_manager = live_manager_stats(o.dir, v.manager_pid, v.mgr);
    v.now_ms = monotonic_ms();
    const bool no_server = v.manager_pid == 0 && v.listing.live.empty();

    if (o.end && !no_server)
        return end_matching(o, v.listing);
    if (o.end)
        return no_server_message(o);

    std::string text;
    switch (o.output) {
    case form::table:
        text = render_table(v);
        break;
    case form::wide:
        text = render_wide(v);
        break;
    case form::json:
        text = render_json(v);
        break;
    case form::metrics:
        text = render_metrics(v);
        break;
    }
    if (o.out_file.empty()) {
        std::fputs(text.c_str(), stdout);
    } else if (!write_whole(o.out_file, text)) {
        std::fprintf(stderr, "vantistat: cannot write %s: %s\n", o.out_file.c_str(),
                     std::strerror(errno));
        return EXIT_UNREADABLE;
    }
    if (v.listing.unreadable)
        std::fprintf(stderr, "vantistat: %u entries in %s are not readable session entries\n",
                     v.listing.unreadable, o.dir.c_str());
    return no_server ? no_server_message(o) : EXIT_LISTED;
}
