// SPDX-License-Identifier: GPL-2.0-or-later
#include "compat.h"

#include "inststr.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int sigpipe[2] = {-1, -1};

// Written once in a signal handler, read by the loop: lock-free atomics.
std::atomic<bool> sender_known{false};
std::atomic<pid_t> sender_pid{0};
std::atomic<uid_t> sender_uid{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<uid_t>::is_always_lock_free);

void sigpipe_handler(int signum)
{
    const int saved = errno;
    // One 4-byte record per delivered signal; a full pipe loses the record.
    ssize_t r = write(sigpipe[1], &signum, sizeof signum);
    (void)r;
    signal(signum, sigpipe_handler);
    errno = saved;
}

void sigpipe_handler_keeping_sender(int signum, siginfo_t *info, void *)
{
    const int saved = errno;
    if (!sender_known.load(std::memory_order_relaxed)) {
        sender_pid.store(info->si_pid, std::memory_order_relaxed);
        sender_uid.store(info->si_uid, std::memory_order_relaxed);
        sender_known.store(true, std::memory_order_release);
    }
    ssize_t r = write(sigpipe[1], &signum, sizeof signum);
    (void)r;
    errno = saved;
}

} // namespace

int sigpipe_create()
{
    if (pipe(sigpipe) < 0)
        return -1;
    fcntl(sigpipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(sigpipe[1], F_SETFD, FD_CLOEXEC);
    const int flags = fcntl(sigpipe[1], F_GETFL);
    if (flags < 0)
        return -1;
    if (fcntl(sigpipe[1], F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    return 0;
}

void sigpipe_assign(int signum)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigpipe_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocked select fails with EINTR
    sigaction(signum, &sa, nullptr);
}

void sigpipe_assign_keeping_sender(int signum)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = sigpipe_handler_keeping_sender;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO; // and no SA_RESTART, as above
    sigaction(signum, &sa, nullptr);
}

bool sigpipe_first_sender(pid_t &pid, uid_t &uid)
{
    if (!sender_known.load(std::memory_order_acquire))
        return false;
    pid = sender_pid.load(std::memory_order_relaxed);
    uid = sender_uid.load(std::memory_order_relaxed);
    return true;
}

void sigpipe_forget_sender_for_test() { sender_known.store(false); }

int sigpipe_fd() { return sigpipe[0]; }

int sigpipe_read()
{
    int signum = 0;
    // A failed or short read yields -1, which matches no signal number.
    if (read(sigpipe[0], &signum, sizeof signum) != sizeof signum)
        return -1;
    return signum;
}

int sigpipe_close()
{
    close(sigpipe[0]);
    return close(sigpipe[1]);
}

void my_setproctitle(int argc, char **argv, const char *fmt, ...)
{
    char title[64];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(title, sizeof title, fmt, ap);
    va_end(ap);
    inststr(argc, argv, title);
}
