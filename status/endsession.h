// SPDX-License-Identifier: GPL-2.0-or-later
// Ending chosen sessions for the operator: the handlers of the live entries
// that match a selector get SIGUSR1, which they take as the operator's
// request (the call cleared with the client, the summary naming the
// sender).  A handler is signalled only through a pidfd opened on the pid
// of a live entry and checked against the entry's start time afterwards,
// so a pid that a new process took meanwhile is never signalled.
#pragma once

#include "sessionstat.h"

#include <cstdint>
#include <string>
#include <vector>

struct end_selector {
    enum kind_t { by_pid, by_user, by_client } kind = by_pid;
    uint32_t pid = 0;
    std::string user;
    uint32_t client = 0; // network order
    std::string text;    // as given, for messages
};

// "pid=N", "user=NAME" or "client=A.B.C.D"; false when it is none of them.
bool parse_end_selector(const char *text, end_selector &out);
bool session_matches(const session_info &s, const end_selector &sel);

// Signals one live handler.  signalled: *pidfd now holds the process for
// wait_sessions.  gone: it had ended.  not_handler: the entry's process
// runs, started when the entry says, but is no handler (an entry that is
// not a handler's own): left alone.  refused: the signal failed (err).
enum class end_result { signalled, ended, still_ending, gone, not_handler, refused };
end_result signal_session(const session_info &s, int &pidfd, int &err);

// Waits, at most wait_ms in all, for every process behind pidfds to end,
// and closes them: ended or still_ending for each, in order.
std::vector<end_result> wait_sessions(const std::vector<int> &pidfds, int64_t wait_ms);
