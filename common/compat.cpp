// SPDX-License-Identifier: GPL-2.0-or-later
#include "compat.h"

#include "inststr.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int sigpipe[2] = {-1, -1};

void sigpipe_handler(int signum)
{
    const int saved = errno;
    // One 4-byte record per delivered signal; a full pipe loses the record.
    ssize_t r = write(sigpipe[1], &signum, sizeof signum);
    (void)r;
    signal(signum, sigpipe_handler);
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
