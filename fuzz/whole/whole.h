// SPDX-License-Identifier: GPL-2.0-or-later
// The whole-handler harness: vantilink's loop, the control reader, the call
// start, the GRE tunnel and the HDLC framing, driven in memory through their
// seams by a script of events, with what must always hold checked after each
// event.  whole_world.cpp plays everything outside the process (the client's
// control connection and GRE, pppd and its pseudo-terminal, the clock and
// signals); whole_checks.cpp watches what the handler does to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace whole {

// --- Checks that can be switched off while the fix they guard is pending:
// WHOLE_FUZZ_PENDING=ends,pppd,ctrl,keepalive in the environment names those
// that are off (empty: all on; unset: the built-in list of pending fixes).
// Every other check is always on.
enum check_id {
    CHECK_ENDS,      // the process ends only for a cause of its own
    CHECK_PPPD,      // at most one pppd alive
    CHECK_CTRL,      // the control stream stays in step
    CHECK_KEEPALIVE, // an idle connection sends its keep-alive or ends
    CHECK_COUNT
};
bool check_on(check_id id);
// A broken invariant: says which on stderr and aborts, for libFuzzer.
[[noreturn]] void violation(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// With WHOLE_FUZZ_TRACE set, the events and the handler's log on stderr.
extern bool tracing;
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// --- Tagged payloads.  Every PPP frame the harness sends (over GRE to the
// handler, or from pppd) starts with a tag and its number, so that what comes
// out at the far side can be matched with what went in.
constexpr int TAG_SIZE = 16;
constexpr int MAX_TAGS = 4096;
// Writes the tag of number id and the filler after it; len >= TAG_SIZE.
void make_tagged(uint8_t *p, size_t len, uint32_t id);
// The tag number of a payload, or -1 when it carries none (or a damaged one:
// then *damaged is set).
int read_tag(const uint8_t *p, size_t len, bool *damaged);
// Spoils any tag in bytes that came from the input, so that only the
// harness's own frames are tracked.
void untag(uint8_t *p, size_t len);

// RFC 1662 framing on the harness side: the frame of a payload into out
// (room for 2 * len + 6), its length.
size_t hdlc_frame(const uint8_t *payload, size_t len, uint8_t *out);

// --- The world (whole_world.cpp).
struct options {
    int client_read_cap;   // bytes per read of the client socket, 0 no limit
    int pty_read_cap;      // bytes per read of the pseudo-terminal, 0 no limit
    int64_t pppd_exit_us;  // how long pppd takes to go after a hang-up, -1 never
    bool gre_ip_header;    // datagrams arrive with an IPv4 header, as raw sockets read them
    uint16_t call_id_base; // 0xFFFF: none passed
};

// Once per process: installs every seam.
void world_setup();
// Before each input.
void world_reset(const options &opt);
void world_set_debug(bool on);
// Runs the handler until its process ends or next() reports the script
// done; next() is called whenever the handler waits and nothing is ready.
void world_run(bool (*next)());
bool world_ended();
int64_t world_now();

// What the script does to the world.
void client_sends(const uint8_t *bytes, size_t len);
void client_closes(bool reset);
void client_reads(int window); // -1: reads all from now on; n: takes n more bytes, then stops
void gre_arrives(const uint8_t *packet, size_t len, int tag);
void gre_icmp_error(int err);
void gre_send_failures(int err, int count);
void gre_open_fails();
void pppd_sends(const uint8_t *bytes, size_t len);       // what fits of them
void pppd_sends_frame(const uint8_t *bytes, size_t len); // all of them, or none
void pppd_ends();
void pppd_reads(int64_t room); // -1: reads all from now on; n: takes n more bytes, then stops
void time_idle(int64_t us); // the handler's waits time out until us have passed
void time_jump(int64_t us); // time passes before the next event; a wait it outlasts times out
void sigterm(bool while_waiting);

// The call the script talks to: the latest one started.
struct call_facts {
    int generation;        // 0 before the first call
    uint16_t own_call_id;  // wire form, as the handler answered
    uint16_t peer_call_id; // wire form, as the client asked
    uint32_t last_out_seq; // the last data number the handler sent, for acknowledgements
};
call_facts current_call();
// Called by the checks when the handler tries to send an Echo-Request, and
// when it has read an answer to it.
void on_echo_attempt();
void on_echo_answered();

// --- The checks (whole_checks.cpp).
void read_pending_checks(); // from WHOLE_FUZZ_PENDING
void checks_reset();
// Numbers for tagged frames: inbound over GRE (with the number and Call ID it
// is sent with), outbound from pppd; -1 when out of numbers.
int new_tag(bool right_call, uint32_t seq, int generation, size_t len);
int new_pppd_tag(int generation, size_t len);
uint32_t last_echo_id();      // the Identifier of the last Echo-Request the client received
int tagged_frames_to_pppd();    // this input's tagged frames delivered, each way
int tagged_frames_to_client();
uint32_t last_out_seq_seen(); // the last GRE data number the handler sent
int64_t echo_sent_at();       // when the Echo-Request awaited was sent, -1 none
// What the world reports.
void on_call_start(int generation);
void on_ctrl_accepted(const uint8_t *p, size_t n); // bytes the client received
void on_ctrl_attempt(const uint8_t *p, size_t n);  // each send the handler tried
void on_ctrl_read(const uint8_t *p, size_t n);     // bytes the handler read from the client
void on_gre_out(int generation, uint16_t peer_call_id, const uint8_t *p, size_t n);
void on_pty_out(int generation, const uint8_t *p, size_t n);
void on_gre_read(int tag); // the handler took a datagram (-1: an untagged one)

} // namespace whole
