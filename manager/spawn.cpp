// SPDX-License-Identifier: GPL-2.0-or-later
#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE (1U << 1)
#endif

namespace {

struct child_args {
    const char *path;
    char *const *argv;
    char *const *envp;
    int client;
    sigset_t mask; // the caller's, restored in the child before the exec
    int error;     // written by the child: where it failed, with errno
};

// The child's stack while it shares the manager's memory: it runs only the
// few system calls below.  Pages never touched take no memory.
alignas(64) char child_stack[64 * 1024];

// In the child, on the manager's memory: nothing here may change what the
// manager sees after the child's exec or exit, so no allocation, no logging
// and no library state, only system calls on the child's own tables.
__attribute__((no_sanitize("address", "undefined"))) int run_child(void *arg)
{
    auto *a = static_cast<child_args *>(arg);
    // A table of our own with only the descriptors below FD_SETSIZE: the
    // pid descriptors above are neither copied nor closed one by one at the
    // exec.  Kernels before 5.9 copy the whole table instead.
    if (syscall(SYS_close_range, unsigned(FD_SETSIZE), ~0U, CLOSE_RANGE_UNSHARE) != 0 &&
        unshare(CLONE_FILES) != 0) {
        a->error = errno;
        _exit(127);
    }
    if (a->client != 0) {
        dup2(a->client, 0);
        close(a->client);
    } else {
        fcntl(0, F_SETFD, 0); // accepted close-on-exec
    }
    // Handlers of the manager's own must not run here; ignored signals stay
    // ignored, as across any exec.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_DFL &&
            old.sa_handler != SIG_IGN)
            sigaction(sig, &dfl, nullptr);
    }
    sigprocmask(SIG_SETMASK, &a->mask, nullptr);
    execve(a->path, a->argv, a->envp);
    a->error = errno;
    _exit(1);
}

} // namespace

spawn_result spawn_client_program(const char *path, char *const argv[], char *const envp[],
                                  int client)
{
    child_args a{path, argv, envp, client, {}, 0};
    // Every signal blocked until the child has put its dispositions back:
    // a handler of ours running in the child would write to the manager's
    // signal pipe and memory.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &a.mask);
    // CLONE_VFORK: back here once the child has called exec or exited.
    const pid_t pid = clone(run_child, child_stack + sizeof child_stack,
                            CLONE_VM | CLONE_FILES | CLONE_VFORK | SIGCHLD, &a);
    const int err = errno;
    sigprocmask(SIG_SETMASK, &a.mask, nullptr);
    errno = err;
    return {pid, pid > 0 ? a.error : 0};
}
