// SPDX-License-Identifier: GPL-2.0-or-later
// vantilink: one PPTP control connection, from its first control message to
// its end.  The client socket is descriptor 0; the settings come from the
// argument vector that vantid builds.
#pragma once

#include "managerstat.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/types.h>

// Settings, filled once from the argument vector (read_handler_args).
extern int vantilink_debug;
extern int noipparam;
extern char pppdxfig[256];
extern char speed[32];
extern char local_address[16];
extern char remote_address[16];
extern std::string ppp_binary;
extern int pptp_logwtmp;

// The process's argument count and vector, kept for the process title.
extern int gargc;
extern char **gargv;

// Own Call ID in bits 0-15, the peer's in bits 16-31, each in wire form;
// all bits set means no call.
constexpr uint32_t NO_CALL = 0xFFFFFFFF;

// One call, from its Outgoing-Call-Request to its end: a new call starts
// from a fresh one (nothing of the call before it carries over).
struct call_state {
    uint32_t id_pair = NO_CALL; // NO_CALL once nothing is recorded with the client
    pid_t pppd = 0;             // 0 when none runs
    int pty_fd = -1;            // the master side of pppd's terminal
    int gre_fd = -1;            // the tunnel's socket
    // The GRE timers, each a monotonic deadline or 0: the re-send of the
    // frame the tunnel refused, and the acknowledgement that no data packet
    // has carried yet.
    int64_t resend_at = 0;
    int64_t ack_at = 0;
};
extern call_state call;

// [0] the local address of the client socket, [1] the client's address.
extern in_addr tunnel_addrs[2];

// Entry of the program: never returns normally; exit status 2 for a short
// vector, 1 at every other end.
int vantilink_main(int argc, char **argv);

// Fills the settings from argv[1..argc-1] (argc at least 7).  Entries that
// the flags announce but the vector lacks are taken as absent; the result is
// false when that happened.
bool read_handler_args(int argc, char **argv);
// Puts the settings back to their values before read_handler_args.
void reset_handler_args();

// Starts the call for an Outgoing-Call-Request whose Outgoing-Call-Reply the
// reader prepared: pseudo-terminal, pppd, GRE socket, then the reply is sent.
// False, with errno set and nothing sent, when pppd could not be started.
bool start_call(const uint8_t *reply, int reply_len);

// pppd's argument list for the current settings and the given peer address:
// at most 15 entries and a null pointer into args, the address pair written
// into pair.  The plugin is named when its socket is open (pppdnotify.h) or
// wtmp logging is on.  The count of entries.
constexpr int PPPD_MAX_ARGS = 16;
constexpr int PPPD_PAIR_SIZE = 32;
int pppd_arguments(const char *args[PPPD_MAX_ARGS + 1], char pair[PPPD_PAIR_SIZE],
                   const char *peer);

// Replaces the child with pppd; returns -1 only when that fails.
int launch_pppd();

// Opens the pseudo-terminal, makes its slave quiet and forks pppd onto it:
// the child's pid, the master side in *pty_master.  -1 with errno set when
// the pseudo-terminal, the fork or the exec failed (nothing is left open).
pid_t spawn_pppd(int *pty_master);

// Says in one line why pppd could not be started (errno err), naming the
// limit that was reached and how to raise it.  True when err is such a limit
// (pseudo-terminals, processes, descriptors, memory) rather than a fault of
// the program or its settings.
bool explain_start_failure(int err);

// The loop and its end, on a client socket whose start-up is done (the last
// step of vantilink_main); ends the process through bail.
[[noreturn]] void vantilink_serve();

// Ends the process with this status through vantilink_exit.
[[noreturn]] void vantilink_end(int status);

// Seams for driving the handler in memory (the whole-handler fuzz target):
// the system calls of the loop, the call start and the process end, each
// defaulting to the real one.  A replacement for vantilink_exit must not
// return (a harness longjmps back to its driver).
using select_fn = int (*)(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                          timeval *timeout);
extern select_fn vantilink_select;
extern int64_t (*vantilink_monotonic_ms)(); // the GRE timers' and the keep-alive's clock

extern int (*vantilink_sigpipe_read)();
extern int (*vantilink_close)(int fd);
extern pid_t (*vantilink_spawn_pppd)(int *pty_master);
extern pid_t (*vantilink_waitpid)(pid_t pid, int *status, int options);
extern int (*vantilink_nanosleep)(const timespec *request, timespec *remaining);
extern int (*vantilink_kill)(pid_t pid, int sig);
extern void (*vantilink_exit)(int status);

// Puts the loop's state back to that of a connection that has just started
// between local and peer (the other modules have resets of their own).
void vantilink_reset_for_test(in_addr local, in_addr peer);

// Waits, bounded, for the pppd of the call just closed (its pty master is
// shut, which hangs up its terminal) to end, and kills it if it does not:
// a handler never has more than one pppd alive.  call.pppd is 0 afterwards.
void reap_pppd();

// Exit statuses: every end, orderly or not, and an end because the machine
// ran out of pseudo-terminals, processes or descriptors (the manager counts
// those).
constexpr int VANTILINK_EXIT_END = 1;
constexpr int VANTILINK_EXIT_LIMIT = HANDLER_EXIT_LIMIT;

// Clears a call that is still recorded with the client (Call-Disconnect-Notify,
// Stop-Control-Connection-Request, waiting for the answer) and ends the
// process with status 1 unless bail_exit_status said otherwise.  sig: the
// signal that caused the end, or 0.
[[noreturn]] void bail(int sig);
// The result and error codes of the Call-Disconnect-Notify that bail sends
// for a call still recorded; Admin Shutdown unless set.
void bail_clear_call_with(uint8_t result, uint8_t error);
// An Outgoing-Call-Reply that refused the call: bail sends it, then the
// Stop-Control-Connection-Request.
void bail_refuse_call_with(const uint8_t *reply, int len);
void bail_exit_status(int status);
void bail_reset_for_test();
