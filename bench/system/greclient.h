// SPDX-License-Identifier: GPL-2.0-or-later
// vantid-greclient's parts, one file each: the command line and the helpers
// every part uses (greclient.cpp), the PPTP control client (greclient_ctrl),
// the GRE side of the tunnel (greclient_gre), what other processes spend
// (greclient_measure), the traffic mode (greclient_traffic) and the modes
// with many calls: set-up, hold and busy (greclient_calls).
#pragma once

#include "benchlib.h"

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace greclient {

using namespace bench;

struct options {
    std::string server = "198.51.100.1";
    std::string local = "198.51.100.2";
    int port = 1723;
    std::string shm_path;
    bool baseline = false;
    uint16_t server_call_id = 0x4000;
    uint16_t call_id = 0x0101;
    unsigned window = 64;
    unsigned burst = 1;
    double duration = 3.0;
    std::string phases;
    bool setup = false;
    int parallel = 1;
    int calls = 10;
    std::string addr_base = "198.51.100.10";
    int hold = 0;
    int busy = 0;
    double rate = 250;
};

// ---- greclient.cpp: the command line's helpers ----

// The error with errno's text, then exit status 1.
[[noreturn]] void die(const char *what);
// The address text with port; a bad one ends the program with status 2.
sockaddr_in addr_of(const std::string &text, int port);
// The IPv4 address i above base.
std::string addr_plus(const std::string &base, int i);
// A line from standard input without its newline; "\x04" at its end.
std::string read_line();
// Whether fd becomes readable before deadline (now_s() seconds).
bool wait_readable(int fd, double deadline);
// n bytes from fd before deadline.
bool read_exact(int fd, uint8_t *buf, size_t n, double deadline);
// The q-quantile of sorted values (nearest rank), -1 for none.
double percentile(const std::vector<double> &sorted, double q);

// ---- greclient_ctrl.cpp: the PPTP control client ----

struct call {
    int tcp = -1;
    uint16_t call_id = 0;        // ours: carried in the server's GRE packets
    uint16_t server_call_id = 0; // the server's: carried in ours
    double control_at = 0;       // now_s() when the Start-Control-Connection-Reply came
    double placed_at = 0;        // ... and the Outgoing-Call-Reply
};

// One whole control message into buf (room for 220 bytes); its type, or -1.
int read_ctrl(int fd, uint8_t *buf, double deadline);
bool send_all(int fd, const uint8_t *p, size_t n);
// Answers an Echo-Request from the server (the handler's keep-alive).
void answer_echo(int fd, const uint8_t *req);
// connect, Start-Control-Connection, Outgoing-Call.  False on any failure,
// with the step that failed in place_step.
extern const char *place_step;
bool place_call(call &c, const std::string &local, const std::string &server, int port,
                uint16_t call_id, double timeout);
// Call-Clear-Request, then the end of the connection.
bool clear_call(call &c, double timeout);

// ---- greclient_gre.cpp: the GRE side of the tunnel ----

// A raw GRE socket bound to local and connected to the server, so that the
// client's host answers the server's GRE instead of refusing it.
int gre_socket(const std::string &local, const std::string &server);
// Waits for a GRE data packet of call_id; with lcp_reply, for one that holds
// an LCP Echo-Reply.
bool wait_gre(int gre, uint16_t call_id, double deadline, bool lcp_reply);

// The sending thread of a tx phase: packet, numbered from *seq, as fast as
// the window allows, until *stop.
struct sender_args {
    int gre;
    shared_state *shm;
    const uint8_t *packet;
    size_t packet_len;
    unsigned window;
    std::atomic<bool> *stop;
    uint32_t *seq;
    unsigned burst;
};

constexpr unsigned MAX_BURST = 64;
void *sender(void *sender_args_p);

// ---- greclient_measure.cpp: what the measured processes spend ----

// User and system CPU seconds of pid so far.
struct cpu_time {
    double user = -1, sys = -1;
};
cpu_time cpu_seconds(int pid);

// perf stat counting system call entries of pid; its stderr is read at the end.
struct perf_run {
    pid_t pid = -1;
    int err = -1;
};
perf_run start_perf(int target);
// The system calls counted, or -1.
long long stop_perf(perf_run &r);

// ---- the modes ----

int run_traffic(const options &o); // greclient_traffic.cpp
int run_setup(const options &o);   // greclient_calls.cpp
int run_hold(const options &o);
int run_busy(const options &o);

} // namespace greclient
