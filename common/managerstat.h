// SPDX-License-Identifier: GPL-2.0-or-later
// The manager's own counters, which no handler can know: connections
// accepted and refused by cause, handlers launched and adopted.  Published
// as one page of shared memory, DIR/manager.stats in the session entries'
// directory, which vantistat reads.  Counting is a memory store: the
// manager makes no system call per event for it.
#pragma once
#include <cstdint>
#include <type_traits>

// "VMGR" in the first four bytes of the file.
constexpr uint32_t MANAGER_STATS_MAGIC = 0x564d4752;
constexpr uint32_t MANAGER_STATS_VERSION = 1;

// Why the manager turned a connection away (or what else it counts).  New
// causes go at the end, before mgr_count_kinds.
enum mgr_count : uint32_t {
    MGR_ACCEPTED = 0,          // connections taken from the listen queue
    MGR_REFUSED_PER_SOURCE,    // the source's bound on connections or handlers
    MGR_REFUSED_RATE,          // the source's rate of new connections
    MGR_REFUSED_NO_SLOT,       // no free slot, pool address or handler place
    MGR_REFUSED_BAD_FIRST,     // the first packet is no Start-Control-Connection-Request
    MGR_REFUSED_FIRST_TIMEOUT, // the first message did not arrive in time
    MGR_HANDLERS_LAUNCHED,
    MGR_HANDLERS_ADOPTED,      // live handlers of an earlier manager taken over
    MGR_HANDLERS_FAILED_LIMIT, // handlers that ended on a system limit (ptys, processes, files)
    mgr_count_kinds
};

// The exit status of a handler that ended because the machine ran out of
// pseudo-terminals, processes or descriptors: the manager counts it in
// MGR_HANDLERS_FAILED_LIMIT when it reaps the handler.
constexpr int HANDLER_EXIT_LIMIT = 3;

struct manager_stats {
    uint32_t pid;
    uint32_t reserved;
    uint64_t start_ticks;  // the manager's start time (/proc/PID/stat field 22)
    int64_t started_unix;
    uint64_t live_handlers; // set, not counted: the handlers now alive
    uint64_t counts[32];    // indexed by mgr_count
};
static_assert(mgr_count_kinds <= 32);
static_assert(std::has_unique_object_representations_v<manager_stats>);

// The text name of a count for people and metrics ("accepted",
// "refused_per_source", ...); nullptr for an unknown index.
const char *mgr_count_name(uint32_t kind);

// ---- Writer (the manager) ----
// Creates DIR/manager.stats (written whole under a temporary name, then
// renamed).  false with errno set; the manager then counts unpublished.
bool managerstat_create();
// Adds n to one count: memory stores only.
void managerstat_add(mgr_count kind, uint64_t n = 1);
void managerstat_set_live(uint64_t live);
// Removes the file; only in the process that created it.
void managerstat_remove();
// The counts as this process has them (also when unpublished).
const manager_stats &managerstat_current();

// ---- Reader (vantistat) ----
// The path of the file in dir.
const char *managerstat_path(const char *dir, char *buf, unsigned size);
// A consistent copy; false with errno set when the file is missing, not of
// this layout (EPROTO) or kept changing (EBUSY).
bool managerstat_read(const char *path, manager_stats &out);
