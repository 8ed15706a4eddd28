// SPDX-License-Identifier: GPL-2.0-or-later
// vantistat: the live sessions of the vantid server, one line each, as a
// table for people or as JSON for scripts.  It only reads: the handlers'
// entries in the status directory (common/sessionstat.h) and the manager's
// pid file.
//
// Exit status: 0 the listing was written; 1 no server runs (no live manager
// and no live session); 2 wrong usage; 3 the status directory cannot be read.
#include "sessionstat.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <getopt.h>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_LISTED = 0;
constexpr int EXIT_NO_SERVER = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_UNREADABLE = 3;
constexpr const char *DEFAULT_PID_FILE = "/var/run/vantid.pid";

struct options {
    bool json = false;
    std::string dir;
    std::string pid_file = DEFAULT_PID_FILE;
};

void usage(FILE *to)
{
    std::fprintf(to,
                 "Usage: vantistat [-j] [-d dir] [-p pidfile]\n"
                 "  -j, --json           one JSON document instead of the table\n"
                 "  -d, --dir dir        the handlers' session entries (default %s)\n"
                 "  -p, --pidfile file   the manager's pid file (default %s)\n"
                 "  -h, --help           this text\n"
                 "  -v, --version        the version\n",
                 sessionstat_dir(), DEFAULT_PID_FILE);
}

// The manager's pid when the pid file names a running vantid, else 0.
long running_manager(const std::string &pid_file)
{
    std::ifstream f(pid_file);
    long pid = 0;
    if (!(f >> pid) || pid <= 0)
        return 0;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "vantid" || process_start_ticks(pid_t(pid)) == 0)
        return 0;
    return pid;
}

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string address(uint32_t network_order)
{
    in_addr a{};
    a.s_addr = network_order;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// A text field of an entry, which the handler wrote but a reader takes
// nothing on trust from: cut at its size.
std::string fixed_text(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

std::string duration(int64_t ms)
{
    const int64_t s = ms < 0 ? 0 : ms / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", (long long)(s / 3600), int(s / 60 % 60),
                  int(s % 60));
    return text;
}

std::string round_trip_ms(uint64_t us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03llu", (unsigned long long)(us / 1000),
                  (unsigned long long)(us % 1000));
    return text;
}

std::string hex4(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v & 0xFFFF);
    return text;
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string json_text_or_null(const std::string &s) { return s.empty() ? "null" : json_string(s); }

void print_json(const options &o, long manager, const session_listing &l, int64_t now_ms)
{
    std::printf("{\"version\": 1, \"status_dir\": %s, \"server_pid\": %s, "
                "\"stale_entries\": %u, \"unreadable_entries\": %u, \"sessions\": [",
                json_string(o.dir).c_str(), manager ? std::to_string(manager).c_str() : "null",
                l.stale, l.unreadable);
    const char *sep = "";
    for (const session_info &s : l.live) {
        const bool call = s.has_call != 0;
        auto num_or_null = [call](uint64_t v) { return call ? std::to_string(v) : "null"; };
        std::printf(
            "%s\n  {\"pid\": %u, \"client\": %s, \"server\": %s, \"call_id\": %s, "
            "\"peer_call_id\": %s, \"ppp_local\": %s, \"ppp_remote\": %s, \"pppd_pid\": %s, "
            "\"connected_at\": %lld, \"connected_seconds\": %lld, \"call_started_at\": %s, "
            "\"call_seconds\": %s, \"frames_in\": %llu, \"bytes_in\": %llu, "
            "\"frames_out\": %llu, \"bytes_out\": %llu, \"lost\": %llu, \"reordered\": %llu, "
            "\"dropped\": %llu, \"dropped_detail\": {\"queue_overflow\": %llu, "
            "\"out_of_window\": %llu, \"header_rejects\": %llu, \"short_packets\": %llu, "
            "\"too_large_out\": %llu, \"too_large_in\": %llu, \"send_dropped\": %llu, "
            "\"stale_queued\": %llu, \"pty_dropped\": %llu}, "
            "\"round_trip_us\": %llu, \"log_lines_suppressed\": %llu}",
            sep, s.pid, json_string(address(s.client_addr)).c_str(),
            json_string(address(s.server_addr)).c_str(), num_or_null(s.own_call_id).c_str(),
            num_or_null(s.peer_call_id).c_str(),
            json_text_or_null(fixed_text(s.ppp_local, sizeof s.ppp_local)).c_str(),
            json_text_or_null(fixed_text(s.ppp_remote, sizeof s.ppp_remote)).c_str(),
            call && s.pppd_pid ? std::to_string(s.pppd_pid).c_str() : "null",
            (long long)s.connected_unix, (long long)((now_ms - s.connected_mono_ms) / 1000),
            num_or_null(uint64_t(s.call_started_unix)).c_str(),
            num_or_null(uint64_t((now_ms - s.call_started_mono_ms) / 1000)).c_str(),
            (unsigned long long)s.frames_in, (unsigned long long)s.bytes_in,
            (unsigned long long)s.frames_out, (unsigned long long)s.bytes_out,
            (unsigned long long)s.lost, (unsigned long long)s.reordered,
            (unsigned long long)session_dropped(s), (unsigned long long)s.queue_overflow,
            (unsigned long long)s.out_of_window, (unsigned long long)s.header_rejects,
            (unsigned long long)s.short_packets, (unsigned long long)s.too_large_out,
            (unsigned long long)s.too_large_in, (unsigned long long)s.send_dropped,
            (unsigned long long)s.stale_queued, (unsigned long long)s.pty_dropped,
            (unsigned long long)s.round_trip_us, (unsigned long long)s.log_suppressed);
        sep = ",";
    }
    std::printf("%s]}\n", l.live.empty() ? "" : "\n");
}

using row = std::vector<std::string>;

row table_row(const session_info &s, int64_t now_ms)
{
    const bool call = s.has_call != 0;
    auto or_dash = [](const std::string &t) { return t.empty() ? std::string("-") : t; };
    auto n = [](uint64_t v) { return std::to_string(v); };
    return {n(s.pid),
            address(s.client_addr),
            call ? hex4(s.peer_call_id) : "-",
            call ? hex4(s.own_call_id) : "-",
            or_dash(fixed_text(s.ppp_local, sizeof s.ppp_local)),
            or_dash(fixed_text(s.ppp_remote, sizeof s.ppp_remote)),
            call && s.pppd_pid ? n(s.pppd_pid) : "-",
            call ? duration(now_ms - s.call_started_mono_ms) : "-",
            n(s.frames_in),
            n(s.frames_out),
            n(s.bytes_in),
            n(s.bytes_out),
            n(s.lost),
            n(s.reordered),
            n(session_dropped(s)),
            round_trip_ms(s.round_trip_us),
            n(s.log_suppressed)};
}

void print_table(const std::vector<row> &rows)
{
    std::vector<size_t> width(rows[0].size(), 0);
    for (const row &r : rows)
        for (size_t i = 0; i < r.size(); ++i)
            width[i] = std::max(width[i], r[i].size());
    for (const row &r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            // Addresses and names to the left, figures to the right.
            const bool left = i >= 1 && i <= 5;
            const std::string pad(width[i] - r[i].size(), ' ');
            if (i)
                line += "  ";
            line += left ? r[i] + pad : pad + r[i];
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}

bool parse_args(int argc, char **argv, options &o, int &exit_now)
{
    static const option longs[] = {{"json", no_argument, nullptr, 'j'},
                                   {"dir", required_argument, nullptr, 'd'},
                                   {"pidfile", required_argument, nullptr, 'p'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'v'},
                                   {nullptr, 0, nullptr, 0}};
    o.dir = sessionstat_dir();
    opterr = 0; // our own messages, under the program's short name
    int c;
    while ((c = getopt_long(argc, argv, ":jd:p:hv", longs, nullptr)) != -1) {
        switch (c) {
        case 'j':
            o.json = true;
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
            std::fprintf(stderr, "vantistat: option '%s' needs an argument\n", argv[optind - 1]);
            usage(stderr);
            exit_now = EXIT_USAGE;
            return false;
        default:
            std::fprintf(stderr, "vantistat: unknown option '%s'\n", argv[optind - 1]);
            usage(stderr);
            exit_now = EXIT_USAGE;
            return false;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "vantistat: unexpected argument '%s'\n", argv[optind]);
        usage(stderr);
        exit_now = EXIT_USAGE;
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    int status = EXIT_LISTED;
    if (!parse_args(argc, argv, o, status))
        return status;

    session_listing listing;
    // No directory yet: no handler has run since boot.
    if (!sessionstat_list(o.dir.c_str(), listing) && errno != ENOENT) {
        std::fprintf(stderr, "vantistat: cannot read %s: %s\n", o.dir.c_str(), std::strerror(errno));
        return EXIT_UNREADABLE;
    }
    const long manager = running_manager(o.pid_file);
    const int64_t now_ms = monotonic_ms();
    const bool no_server = manager == 0 && listing.live.empty();

    if (o.json) {
        print_json(o, manager, listing, now_ms);
    } else if (!listing.live.empty()) {
        std::vector<row> rows = {{"PID", "CLIENT", "PEER-ID", "CALL-ID", "LOCAL", "REMOTE", "PPPD",
                                  "TIME", "FRAMES-IN", "FRAMES-OUT", "BYTES-IN", "BYTES-OUT",
                                  "LOST", "REORD", "DROP", "RTT-MS", "SUPPR"}};
        for (const session_info &s : listing.live)
            rows.push_back(table_row(s, now_ms));
        print_table(rows);
    } else if (!no_server) {
        std::printf("vantid is running (pid %ld); no live sessions\n", manager);
    }
    if (listing.unreadable)
        std::fprintf(stderr, "vantistat: %u entries in %s are not readable session entries\n",
                     listing.unreadable, o.dir.c_str());
    if (no_server) {
        std::fprintf(stderr, "vantistat: no vantid server is running (no live vantid named in %s, "
                             "no live session in %s)\n",
                     o.pid_file.c_str(), o.dir.c_str());
        return EXIT_NO_SERVER;
    }
    return EXIT_LISTED;
}
