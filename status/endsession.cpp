// SPDX-License-Identifier: GPL-2.0-or-later
#include "endsession.h"

#include "monoclock.h"
#include "statfmt.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int pidfd_open(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return int(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// The process is a handler: the program the manager starts for each client,
// under the name it was installed with or its own (the kernel keeps the
// first 15 bytes of the program's file name).
bool is_handler(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name))
        return false;
    return name == "vantilink" || name == std::string(VANTID_HANDLER_NAME).substr(0, 15);
}

} // namespace

bool parse_end_selector(const char *text, end_selector &out)
{
    out = {};
    out.text = text;
    const char *eq = std::strchr(text, '=');
    if (!eq || eq[1] == '\0')
        return false;
    const std::string key(text, size_t(eq - text));
    const char *value = eq + 1;
    if (key == "pid") {
        char *end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(value, &end, 10);
        if (errno || *end || value[0] < '0' || value[0] > '9' || n == 0 || n > 0x7FFFFFFF)
            return false;
        out.kind = end_selector::by_pid;
        out.pid = uint32_t(n);
        return true;
    }
    if (key == "user") {
        out.kind = end_selector::by_user;
        out.user = value;
        return out.user.size() < sizeof session_info{}.user;
    }
    if (key == "client") {
        in_addr a{};
        if (inet_pton(AF_INET, value, &a) != 1)
            return false;
        out.kind = end_selector::by_client;
        out.client = a.s_addr;
        return true;
    }
    return false;
}

bool session_matches(const session_info &s, const end_selector &sel)
{
    switch (sel.kind) {
    case end_selector::by_pid:
        return s.pid == sel.pid;
    case end_selector::by_user:
        return s.has_call && fixed_text(s.user, sizeof s.user) == sel.user;
    case end_selector::by_client:
        return s.client_addr == sel.client;
    }
    return false;
}

end_result signal_session(const session_info &s, int &pidfd, int &err)
{
    err = 0;
    pidfd = -1;
    const pid_t pid = pid_t(s.pid);
    const int fd = pidfd_open(pid);
    if (fd < 0) {
        err = errno;
        return errno == ESRCH ? end_result::gone : end_result::refused;
    }
    // The pidfd holds this process whatever happens to the pid: checked
    // now, it is the entry's handler or it is left alone.
    if (process_start_ticks(pid) != s.start_ticks) {
        close(fd);
        return end_result::gone;
    }
    if (!is_handler(pid)) {
        close(fd);
        return end_result::not_handler;
    }
    if (pidfd_send_signal(fd, SIGUSR1) < 0) {
        err = errno;
        close(fd);
        return errno == ESRCH ? end_result::gone : end_result::refused;
    }
    pidfd = fd;
    return end_result::signalled;
}

std::vector<end_result> wait_sessions(const std::vector<int> &pidfds, int64_t wait_ms)
{
    // A pidfd turns readable when its process ends.  Every handler was told
    // before this wait, so they all clear their calls at the same time.
    std::vector<end_result> result(pidfds.size(), end_result::still_ending);
    std::vector<pollfd> watched;
    for (int fd : pidfds)
        watched.push_back(pollfd{fd, POLLIN, 0});
    size_t left_to_end = pidfds.size();
    const int64_t deadline = monotonic_ms() + wait_ms;
    while (left_to_end > 0) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            break;
        const int n = poll(watched.data(), watched.size(), int(left));
        if (n < 0 && errno != EINTR)
            break;
        for (size_t i = 0; n > 0 && i < watched.size(); ++i) {
            if (watched[i].fd >= 0 && watched[i].revents) {
                result[i] = end_result::ended;
                watched[i].fd = -1; // poll skips it from now on
                --left_to_end;
            }
        }
    }
    for (int fd : pidfds)
        close(fd);
    return result;
}
