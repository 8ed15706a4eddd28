// SPDX-License-Identifier: GPL-2.0-or-later
#include "statout.h"

#include "sessionrate.h"
#include "statfmt.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Caps of the table's text columns; the wide table shows names whole.
constexpr size_t USER_WIDTH = 16;
constexpr size_t IF_WIDTH = 10;

void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (size_t(n) < sizeof buf) {
        out.append(buf, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    out.append(big.data(), size_t(n));
}

std::string or_dash(const std::string &t) { return t.empty() ? std::string("-") : t; }
std::string addr_or_dash(uint32_t a) { return a ? address_text(a) : "-"; }
std::string num(uint64_t v) { return std::to_string(v); }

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

std::string interface_of(const session_info &s, size_t width)
{
    return or_dash(terminal_text(fixed_text(s.ifname, sizeof s.ifname), width));
}

// ---- Tables ----

struct column {
    const char *head;
    bool left; // names and addresses to the left, figures to the right
};
using row = std::vector<std::string>;

std::string lay_out(const std::vector<column> &cols, const std::vector<row> &rows)
{
    std::vector<size_t> width(cols.size(), 0);
    for (size_t i = 0; i < cols.size(); ++i)
        width[i] = std::strlen(cols[i].head);
    for (const row &r : rows)
        for (size_t i = 0; i < r.size(); ++i)
            width[i] = std::max(width[i], r[i].size());
    std::string out;
    auto line = [&](auto cell) {
        std::string l;
        for (size_t i = 0; i < cols.size(); ++i) {
            const std::string text = cell(i);
            const std::string pad(width[i] - text.size(), ' ');
            if (i)
                l += "  ";
            l += cols[i].left ? text + pad : pad + text;
        }
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
        out += l + "\n";
    };
    line([&](size_t i) { return std::string(cols[i].head); });
    for (const row &r : rows)
        line([&](size_t i) { return r[i]; });
    return out;
}

std::string no_sessions_line(const status_view &v)
{
    if (!v.manager_pid)
        return "";
    return "vantid is running (pid " + std::to_string(v.manager_pid) + "); no live sessions\n";
}

row table_row(const session_info &s, int64_t now_ms)
{
    const bool call = s.has_call != 0;
    const session_rate r = session_rate_at(s, now_ms);
    return {user_column(s, USER_WIDTH),
            address_text(s.client_addr),
            call ? addr_or_dash(s.tunnel_remote) : "-",
            call ? interface_of(s, IF_WIDTH) : "-",
            duration_text(now_ms - s.connected_mono_ms),
            r.known ? rate_text(r.in_bytes_per_s) : "-",
            r.known ? rate_text(r.out_bytes_per_s) : "-",
            call ? bytes_text(s.bytes_in) : "-",
            call ? bytes_text(s.bytes_out) : "-"};
}

row wide_row(const session_info &s, int64_t now_ms)
{
    const bool call = s.has_call != 0;
    const session_rate r = session_rate_at(s, now_ms);
    auto bits = [](double bytes_per_s) { return num(uint64_t(bytes_per_s * 8 + 0.5)); };
    return {num(s.pid),
            call ? or_dash(terminal_text(fixed_text(s.user, sizeof s.user), 0)) : "-",
            call ? auth_text(s.auth_state) : "-",
            address_text(s.client_addr),
            address_text(s.server_addr),
            call ? addr_or_dash(s.tunnel_local) : "-",
            call ? addr_or_dash(s.tunnel_remote) : "-",
            call ? interface_of(s, 0) : "-",
            call ? hex4(s.peer_call_id) : "-",
            call ? hex4(s.own_call_id) : "-",
            or_dash(terminal_text(fixed_text(s.ppp_local, sizeof s.ppp_local), 0)),
            or_dash(terminal_text(fixed_text(s.ppp_remote, sizeof s.ppp_remote), 0)),
            call && s.pppd_pid ? num(s.pppd_pid) : "-",
            duration_text(now_ms - s.connected_mono_ms),
            call ? duration_text(now_ms - s.call_started_mono_ms) : "-",
            r.known ? bits(r.in_bytes_per_s) : "-",
            r.known ? bits(r.out_bytes_per_s) : "-",
            num(s.frames_in),
            num(s.frames_out),
            num(s.bytes_in),
            num(s.bytes_out),
            num(s.lost),
            num(s.reordered),
            num(session_dropped(s)),
            round_trip_ms(s.round_trip_us),
            num(s.log_suppressed)};
}

// ---- JSON ----

std::string json_text_or_null(const std::string &s) { return s.empty() ? "null" : json_string(s); }
std::string json_addr_or_null(uint32_t a) { return a ? json_string(address_text(a)) : "null"; }

std::string json_rate(const session_rate &r, double bytes_per_s)
{
    if (!r.known)
        return "null";
    char text[40];
    std::snprintf(text, sizeof text, "%.1f", bytes_per_s);
    return text;
}

void json_manager(std::string &out, const status_view &v)
{
    if (!v.have_manager) {
        out += "null";
        return;
    }
    appendf(out, "{\"pid\": %u, \"started_at\": %lld, \"live_handlers\": %llu, \"counts\": {",
            v.mgr.pid, (long long)v.mgr.started_unix, (unsigned long long)v.mgr.live_handlers);
    for (uint32_t k = 0; k < mgr_count_kinds; ++k)
        appendf(out, "%s\"%s\": %llu", k ? ", " : "", mgr_count_name(k),
                (unsigned long long)v.mgr.counts[k]);
    out += "}}";
}

void json_session(std::string &out, const session_info &s, int64_t now_ms)
{
    const bool call = s.has_call != 0;
    auto num_or_null = [call](uint64_t x) { return call ? std::to_string(x) : "null"; };
    const session_rate r = session_rate_at(s, now_ms);
    appendf(out,
            "{\"pid\": %u, \"client\": %s, \"server\": %s, \"call_id\": %s, "
            "\"peer_call_id\": %s, \"ppp_local\": %s, \"ppp_remote\": %s, \"pppd_pid\": %s, "
            "\"connected_at\": %lld, \"connected_seconds\": %lld, \"call_started_at\": %s, "
            "\"call_seconds\": %s, \"frames_in\": %llu, \"bytes_in\": %llu, "
            "\"frames_out\": %llu, \"bytes_out\": %llu, \"lost\": %llu, \"reordered\": %llu, ",
            s.pid, json_string(address_text(s.client_addr)).c_str(),
            json_string(address_text(s.server_addr)).c_str(), num_or_null(s.own_call_id).c_str(),
            num_or_null(s.peer_call_id).c_str(),
            json_text_or_null(fixed_text(s.ppp_local, sizeof s.ppp_local)).c_str(),
            json_text_or_null(fixed_text(s.ppp_remote, sizeof s.ppp_remote)).c_str(),
            call && s.pppd_pid ? std::to_string(s.pppd_pid).c_str() : "null",
            (long long)s.connected_unix, (long long)((now_ms - s.connected_mono_ms) / 1000),
            num_or_null(uint64_t(s.call_started_unix)).c_str(),
            num_or_null(uint64_t((now_ms - s.call_started_mono_ms) / 1000)).c_str(),
            (unsigned long long)s.frames_in, (unsigned long long)s.bytes_in,
            (unsigned long long)s.frames_out, (unsigned long long)s.bytes_out,
            (unsigned long long)s.lost, (unsigned long long)s.reordered);
    appendf(out,
            "\"dropped\": %llu, \"dropped_detail\": {\"queue_overflow\": %llu, "
            "\"out_of_window\": %llu, \"header_rejects\": %llu, \"short_packets\": %llu, "
            "\"too_large_out\": %llu, \"too_large_in\": %llu, \"send_dropped\": %llu, "
            "\"stale_queued\": %llu, \"pty_dropped\": %llu}, "
            "\"round_trip_us\": %llu, \"log_lines_suppressed\": %llu, ",
            (unsigned long long)session_dropped(s), (unsigned long long)s.queue_overflow,
            (unsigned long long)s.out_of_window, (unsigned long long)s.header_rejects,
            (unsigned long long)s.short_packets, (unsigned long long)s.too_large_out,
            (unsigned long long)s.too_large_in, (unsigned long long)s.send_dropped,
            (unsigned long long)s.stale_queued, (unsigned long long)s.pty_dropped,
            (unsigned long long)s.round_trip_us, (unsigned long long)s.log_suppressed);
    appendf(out,
            "\"user\": %s, \"auth\": %s, \"interface\": %s, \"tunnel_local\": %s, "
            "\"tunnel_remote\": %s, \"call_id_base\": %u, \"rate_in_bytes_per_second\": %s, "
            "\"rate_out_bytes_per_second\": %s}",
            json_text_or_null(fixed_text(s.user, sizeof s.user)).c_str(),
            json_string(auth_text(s.auth_state)).c_str(),
            json_text_or_null(fixed_text(s.ifname, sizeof s.ifname)).c_str(),
            json_addr_or_null(s.tunnel_local).c_str(), json_addr_or_null(s.tunnel_remote).c_str(),
            s.call_id_base, json_rate(r, r.in_bytes_per_s).c_str(),
            json_rate(r, r.out_bytes_per_s).c_str());
}

// ---- Prometheus ----

void metric_head(std::string &out, const char *name, const char *type, const char *help)
{
    appendf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void metric(std::string &out, const char *name, const char *type, const char *help,
            unsigned long long value)
{
    metric_head(out, name, type, help);
    appendf(out, "%s %llu\n", name, value);
}

// The labels every series of a session carries: few, each bounded.
std::string session_labels(const session_info &s)
{
    return "pid=\"" + num(s.pid) + "\",user=\"" + prom_label(fixed_text(s.user, sizeof s.user)) +
           "\",client=\"" + address_text(s.client_addr) + "\"";
}

struct session_series {
    const char *name;
    const char *type;
    const char *help;
    uint64_t (*value)(const session_info &);
};

const session_series SESSION_SERIES[] = {
    {"vantid_session_start_time_seconds", "gauge", "When the control connection started, seconds since the epoch.",
     [](const session_info &s) { return uint64_t(s.connected_unix); }},
    {"vantid_session_received_bytes_total", "counter", "Bytes of PPP frames from the client in the current call.",
     [](const session_info &s) { return s.bytes_in; }},
    {"vantid_session_sent_bytes_total", "counter", "Bytes of PPP frames sent to the client in the current call.",
     [](const session_info &s) { return s.bytes_out; }},
    {"vantid_session_received_frames_total", "counter", "PPP frames from the client handed to pppd in the current call.",
     [](const session_info &s) { return s.frames_in; }},
    {"vantid_session_sent_frames_total", "counter", "PPP frames sent to the client in the current call.",
     [](const session_info &s) { return s.frames_out; }},
    {"vantid_session_lost_packets_total", "counter", "Packets from the client given up on in the reorder queue.",
     [](const session_info &s) { return s.lost; }},
    {"vantid_session_reordered_packets_total", "counter", "Packets from the client that arrived ahead and were queued.",
     [](const session_info &s) { return s.reordered; }},
    {"vantid_session_dropped_packets_total", "counter", "Packets of the tunnel thrown away, either way.",
     [](const session_info &s) { return session_dropped(s); }},
};

void session_metrics(std::string &out, const status_view &v)
{
    const auto &live = v.listing.live;
    metric_head(out, "vantid_session_info", "gauge",
                "One series per live session: its user, client, tunnel address, interface and authentication.");
    for (const session_info &s : live)
        appendf(out, "vantid_session_info{%s,tunnel=\"%s\",interface=\"%s\",auth=\"%s\"} 1\n",
                session_labels(s).c_str(), s.tunnel_remote ? address_text(s.tunnel_remote).c_str() : "",
                prom_label(fixed_text(s.ifname, sizeof s.ifname)).c_str(),
                s.has_call ? auth_text(s.auth_state) : "no_call");
    for (const session_series &m : SESSION_SERIES) {
        metric_head(out, m.name, m.type, m.help);
        for (const session_info &s : live)
            appendf(out, "%s{%s} %llu\n", m.name, session_labels(s).c_str(),
                    (unsigned long long)m.value(s));
    }
    metric_head(out, "vantid_session_round_trip_seconds", "gauge",
                "Smoothed round trip of the tunnel's acknowledged packets (0 before the first sample).");
    for (const session_info &s : live)
        appendf(out, "vantid_session_round_trip_seconds{%s} %.6f\n", session_labels(s).c_str(),
                double(s.round_trip_us) / 1e6);
}

// What a count of the manager means, for its HELP line; a count this
// vantistat does not know yet still gets one.
std::string count_help(const char *name)
{
    static const std::pair<const char *, const char *> known[] = {
        {"accepted", "Connections the manager took from the listen queue."},
        {"handlers_launched", "Handlers the manager started."},
        {"handlers_adopted", "Live handlers of an earlier manager taken over."},
        {"handlers_failed_limit", "Handlers that ended on a system limit (ptys, processes, files)."},
    };
    for (const auto &[n, help] : known)
        if (std::strcmp(n, name) == 0)
            return help;
    return std::string("The manager's count of ") + name + ".";
}

void manager_metrics(std::string &out, const status_view &v)
{
    if (!v.have_manager)
        return;
    metric(out, "vantid_manager_start_time_seconds", "gauge",
           "When the manager started, seconds since the epoch.", (unsigned long long)v.mgr.started_unix);
    metric(out, "vantid_manager_live_handlers", "gauge", "Handlers the manager counts as alive.",
           (unsigned long long)v.mgr.live_handlers);
    metric_head(out, "vantid_manager_refused_total", "counter",
                "Connections the manager turned away, by cause.");
    for (uint32_t k = 0; k < mgr_count_kinds; ++k)
        if (std::strncmp(mgr_count_name(k), "refused_", 8) == 0)
            appendf(out, "vantid_manager_refused_total{cause=\"%s\"} %llu\n", mgr_count_name(k) + 8,
                    (unsigned long long)v.mgr.counts[k]);
    for (uint32_t k = 0; k < mgr_count_kinds; ++k) {
        const char *name = mgr_count_name(k);
        if (std::strncmp(name, "refused_", 8) == 0)
            continue;
        const std::string full = std::string("vantid_manager_") + name + "_total";
        metric(out, full.c_str(), "counter", count_help(name).c_str(),
               (unsigned long long)v.mgr.counts[k]);
    }
}

} // namespace

std::string render_table(const status_view &v)
{
    if (v.listing.live.empty())
        return no_sessions_line(v);
    static const std::vector<column> cols = {
        {"USER", true},     {"CLIENT", true},  {"TUNNEL", true},
        {"IF", true},       {"CONNECTED", false}, {"RATE-IN", false},
        {"RATE-OUT", false}, {"BYTES-IN", false}, {"BYTES-OUT", false}};
    std::vector<row> rows;
    for (const session_info &s : v.listing.live)
        rows.push_back(table_row(s, v.now_ms));
    return lay_out(cols, rows);
}

std::string render_wide(const status_view &v)
{
    std::string out;
    if (v.listing.live.empty()) {
        out = no_sessions_line(v);
    } else {
        static const std::vector<column> cols = {
            {"PID", false},       {"USER", true},        {"AUTH", true},
            {"CLIENT", true},     {"SERVER", true},      {"TUNNEL-LOCAL", true},
            {"TUNNEL-REMOTE", true}, {"IF", true},       {"PEER-ID", true},
            {"CALL-ID", true},    {"LOCAL", true},       {"REMOTE", true},
            {"PPPD", false},      {"CONNECTED", false},  {"CALL-TIME", false},
            {"BIT/S-IN", false},  {"BIT/S-OUT", false},  {"FRAMES-IN", false},
            {"FRAMES-OUT", false}, {"BYTES-IN", false},  {"BYTES-OUT", false},
            {"LOST", false},      {"REORD", false},      {"DROP", false},
            {"RTT-MS", false},    {"SUPPR", false}};
        std::vector<row> rows;
        for (const session_info &s : v.listing.live)
            rows.push_back(wide_row(s, v.now_ms));
        out = lay_out(cols, rows);
    }
    if (v.have_manager) {
        out += "manager:";
        appendf(out, " pid %u, live_handlers %llu", v.mgr.pid, (unsigned long long)v.mgr.live_handlers);
        for (uint32_t k = 0; k < mgr_count_kinds; ++k)
            appendf(out, ", %s %llu", mgr_count_name(k), (unsigned long long)v.mgr.counts[k]);
        out += "\n";
    }
    return out;
}

std::string render_json(const status_view &v)
{
    std::string out;
    appendf(out,
            "{\"version\": 1, \"status_dir\": %s, \"server_pid\": %s, "
            "\"stale_entries\": %u, \"unreadable_entries\": %u, \"manager\": ",
            json_string(v.dir).c_str(), v.manager_pid ? std::to_string(v.manager_pid).c_str() : "null",
            v.listing.stale, v.listing.unreadable);
    json_manager(out, v);
    out += ", \"sessions\": [";
    const char *sep = "";
    for (const session_info &s : v.listing.live) {
        out += sep;
        out += "\n  ";
        json_session(out, s, v.now_ms);
        sep = ",";
    }
    out += v.listing.live.empty() ? "]}\n" : "\n]}\n";
    return out;
}

std::string render_metrics(const status_view &v)
{
    std::string out;
    unsigned calls = 0, authenticated = 0;
    for (const session_info &s : v.listing.live) {
        calls += s.has_call != 0;
        authenticated += s.has_call && s.auth_state == SESSION_AUTH_OK;
    }
    metric(out, "vantid_up", "gauge", "Whether the vantid manager runs (1) or not (0).",
           v.manager_pid ? 1 : 0);
    metric(out, "vantid_sessions", "gauge", "Live control connections.", v.listing.live.size());
    metric(out, "vantid_calls", "gauge", "Live control connections with a call.", calls);
    metric(out, "vantid_authenticated_sessions", "gauge",
           "Live calls whose peer pppd authenticated.", authenticated);
    metric(out, "vantid_stale_entries", "gauge",
           "Session entries left by handlers that are gone.", v.listing.stale);
    metric(out, "vantid_unreadable_entries", "gauge",
           "Files in the status directory that are not session entries.", v.listing.unreadable);
    manager_metrics(out, v);
    session_metrics(out, v);
    return out;
}
