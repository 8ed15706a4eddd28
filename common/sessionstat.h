// SPDX-License-Identifier: GPL-2.0-or-later
// The live session table: each handler publishes its session's identity and
// counters in a small shared mapping, one file per handler in the status
// directory, which vantistat reads.  The writer never makes a system call to
// publish; the reader takes a consistent copy through a sequence counter
// (odd while the handler writes) and recognises the entries of handlers that
// died without removing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <vector>

// "VSES" in the first four bytes of every entry file.
constexpr uint32_t SESSION_MAGIC = 0x56534553;
// Raised only when a field changes meaning; new fields go at the end of
// session_info, and a reader takes the part it knows.
constexpr uint32_t SESSION_LAYOUT_VERSION = 2;
// Each entry is one page: the header and session_info, the rest zero.
constexpr size_t SESSION_FILE_SIZE = 4096;

// What one handler publishes, in host byte order (writer and reader share
// the machine).  Times: *_unix in seconds since the epoch, for people;
// *_mono_ms on CLOCK_MONOTONIC, for durations.
struct session_info {
    uint32_t pid;
    uint32_t pppd_pid;     // 0 until a call starts
    uint64_t start_ticks;  // the handler's start time (/proc/PID/stat field 22)
    uint32_t server_addr;  // local address of the control connection, network order
    uint32_t client_addr;  // the client's address, network order
    char ppp_local[16];    // the PPP link's addresses as handed to pppd;
    char ppp_remote[16];   // empty when pppd negotiates them itself
    int64_t connected_unix;
    int64_t connected_mono_ms;
    int64_t call_started_unix;    // 0 without a call
    int64_t call_started_mono_ms; // 0 without a call
    uint32_t has_call;
    uint16_t own_call_id;  // host order
    uint16_t peer_call_id; // host order
    // The call's tunnel counters (since the call started).
    uint64_t frames_in;  // payloads from the client handed to pppd
    uint64_t bytes_in;
    uint64_t frames_out; // data packets sent to the client
    uint64_t bytes_out;
    uint64_t lost;      // numbers given up on in the reorder queue
    uint64_t reordered; // packets that arrived ahead and were queued
    uint64_t queue_overflow;
    uint64_t out_of_window;
    uint64_t header_rejects;
    uint64_t short_packets;
    uint64_t too_large_out;
    uint64_t round_trip_us; // smoothed, 0 before the first sample
    uint64_t log_suppressed; // rate-limited log lines of the handler
    uint64_t too_large_in;   // payloads longer than a frame pppd takes
    uint64_t send_dropped;   // frames given up after failed re-sends
    uint64_t stale_queued;   // held packets dropped ahead of a moving count
    uint64_t pty_dropped;    // frames for pppd dropped while it did not read
    // What pppd tells its handler through the plugin (all zero until then).
    uint32_t auth_state;   // one of session_auth
    uint32_t call_id_base; // first of the handler's 128 Call IDs, host order
    char user[64];         // the authenticated peer name, NUL-terminated
    char ifname[16];       // the PPP interface, e.g. "ppp0"
    uint32_t tunnel_local;  // the addresses IPCP agreed, network order;
    uint32_t tunnel_remote; // 0 until IPCP is up
    // A mark for rates: the byte counters at a moment on CLOCK_MONOTONIC.
    // A reader takes (bytes now - bytes at the mark) / (now - mark); the
    // handler moves the mark every few seconds while it runs.
    int64_t rate_mark_mono_ms;
    uint64_t rate_mark_bytes_in;
    uint64_t rate_mark_bytes_out;
};

enum session_auth : uint32_t {
    SESSION_AUTH_NONE = 0,    // no call, or pppd has not said yet
    SESSION_AUTH_OK = 1,      // pppd authenticated the peer
    SESSION_AUTH_FAILED = 2,  // pppd refused the peer
};
// The session_info of this layout before fields were added at its end: the
// shortest one a reader takes (an older handler's, still running after an
// upgrade).
constexpr size_t SESSION_INFO_MIN_SIZE = offsetof(session_info, auth_state);

// No padding: entries compare and copy as plain bytes.
static_assert(std::has_unique_object_representations_v<session_info>);

// Every packet the tunnel threw away, either way.
uint64_t session_dropped(const session_info &s);

// The directory of the entries: $VANTID_STATUS_DIR when set and not empty,
// else the built-in one (/run/vantid unless the build chose another).
const char *sessionstat_dir();

// A process's start time in clock ticks since boot, from /proc; 0 when it
// cannot be read or the process has ended (a zombie included).
uint64_t process_start_ticks(pid_t pid);

// ---- Writer (the handler) ----

// Creates this process's entry, mapped into memory, with first as its
// content.  The file appears whole (written under a temporary name, then
// renamed) and no descriptor stays open.  false with errno set on failure;
// the handler then runs on unpublished.
bool sessionstat_create(const session_info &first);
// Copies info into the entry: memory stores only, no system call.
void sessionstat_publish(const session_info &info);
// Removes the entry; only in the process that created it (a forked child
// that exits leaves it alone).
void sessionstat_remove();
// Test support: the mapped entry, or nullptr.
const void *sessionstat_mapping_for_test();

// ---- Reader (vantistat) ----

enum class entry_read { ok, gone, bad_layout, busy };
// A consistent copy of one entry file.  gone: the file vanished or cannot
// be opened (errno says why); bad_layout: not an entry of this layout;
// busy: the writer stayed in the middle of an update on every try.
entry_read sessionstat_read_file(const char *path, session_info &out);
// The same on an entry already in memory (the mapping of a file).
entry_read sessionstat_read_mapping(const void *mapping, size_t size, session_info &out);

// True when the entry's handler still runs: its pid is alive and started
// at the recorded time (a reused pid or a crashed handler does not count).
bool session_is_live(const session_info &s);

struct session_listing {
    std::vector<session_info> live; // ordered by pid
    unsigned stale = 0;             // entries of handlers that are gone
    unsigned unreadable = 0;        // files that are not entries
};
// Reads every entry of dir.  false with errno set when dir cannot be read.
bool sessionstat_list(const char *dir, session_listing &out);

// The entry file of the handler with this pid in dir: DIR/PID.session.  It
// is written as DIR/.PID.new first; readers take only *.session names.
std::string session_file_path(const char *dir, pid_t pid);
