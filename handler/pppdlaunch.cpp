// SPDX-License-Identifier: GPL-2.0-or-later
#include "pppdlaunch.h"

#include "compat.h"
#include "handlerargs.h"
#include "log.h"
#include "pppdnotify.h"
#include "pppdmsg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Loaded into every pppd: it tells the handler what pppd learns of the
// peer, and records sessions in wtmp when that is on.
constexpr const char *PPPD_PLUGIN = "/usr/lib/vantid/vantid.so";

// The child's argument list and the texts it points into stay untouched
// from the moment they are filled until the exec.
const char *pppd_args[PPPD_MAX_ARGS + 1];
char pppd_pair[PPPD_PAIR_SIZE];
char pppd_peer[INET_ADDRSTRLEN];
char pppd_notify_fd[12];

// pppd must not echo what the handler writes to it back into the tunnel.
bool make_slave_quiet(int tty_fd)
{
    termios t;
    if (tcgetattr(tty_fd, &t) < 0)
        return false;
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL);
    return tcsetattr(tty_fd, TCSAFLUSH, &t) == 0;
}

// The child tells the handler why it could not become pppd by writing errno
// to report_fd, which closes on a successful exec (close-on-exec).
[[noreturn]] void child_failed(int report_fd)
{
    const int err = errno;
    ssize_t r = write(report_fd, &err, sizeof err);
    (void)r;
    _exit(127);
}

[[noreturn]] void run_child(const pppd_launch &launch, int tty_fd, int pty_master, int report_fd)
{
    // Until the exec this child still runs the handler's SIGTERM handler
    // and holds its signal pipe: a SIGTERM meant for pppd must not end the
    // handler's call.
    signal(SIGTERM, SIG_DFL);
    sigpipe_close();
    if (dup2(tty_fd, 0) < 0 || dup2(tty_fd, 1) < 0)
        child_failed(report_fd);
    if (tty_fd > 1)
        close(tty_fd);
    if (pty_master > 1)
        close(pty_master);
    // pppd's end of the plugin's socket is the one descriptor it inherits
    // beyond its terminal.
    const int notify_fd = pppdnotify_child_fd();
    if (notify_fd >= 0 && fcntl(notify_fd, F_SETFD, 0) < 0)
        log_err("CTRL: child cannot pass the plugin's socket, %s", std::strerror(errno));
    launch_pppd(launch);
    child_failed(report_fd);
}

// The child's report: 0 once pppd runs, else the errno of the failed step.
int child_report(int report_fd)
{
    int err = 0;
    for (;;) {
        const ssize_t n = read(report_fd, &err, sizeof err);
        if (n < 0 && errno == EINTR)
            continue;
        return n == ssize_t(sizeof err) ? err : 0;
    }
}

void close_keeping_errno(int fd)
{
    const int err = errno;
    close(fd);
    errno = err;
}

} // namespace

int pppd_arguments(const handler_settings &s, const char *args[PPPD_MAX_ARGS + 1],
                   char pair[PPPD_PAIR_SIZE], const char *peer)
{
    int n = 0;
    args[n++] = s.ppp_binary.c_str();
    log_debug("CTRL (PPPD Launcher): program binary = %s", args[0]);
    args[n++] = "local";
    if (s.pppdxfig[0]) {
        args[n++] = "file";
        args[n++] = s.pppdxfig;
    }
    args[n++] = s.speed[0] ? s.speed : "115200";
    if (s.local_address[0])
        log_debug("CTRL (PPPD Launcher): local address = %s", s.local_address);
    if (s.remote_address[0])
        log_debug("CTRL (PPPD Launcher): remote address = %s", s.remote_address);
    if (s.local_address[0] || s.remote_address[0]) {
        std::snprintf(pair, PPPD_PAIR_SIZE, "%s:%s", s.local_address, s.remote_address);
        args[n++] = pair;
    }
    if (!s.noipparam) {
        args[n++] = "ipparam";
        args[n++] = peer;
    }
    const int notify_fd = pppdnotify_child_fd();
    if (notify_fd >= 0 || s.pptp_logwtmp) {
        args[n++] = "plugin";
        args[n++] = PPPD_PLUGIN;
    }
    if (notify_fd >= 0) {
        std::snprintf(pppd_notify_fd, sizeof pppd_notify_fd, "%d", notify_fd);
        args[n++] = PPPD_NOTIFY_FD_OPTION;
        args[n++] = pppd_notify_fd;
    }
    if (s.pptp_logwtmp) {
        args[n++] = "vantid-logwtmp";
        args[n++] = "vantid-original-ip";
        args[n++] = peer;
    }
    args[n] = nullptr;
    return n;
}

int launch_pppd(const pppd_launch &launch)
{
    std::snprintf(pppd_peer, sizeof pppd_peer, "%s", inet_ntoa(launch.peer));
    pppd_arguments(*launch.settings, pppd_args, pppd_pair, pppd_peer);

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // execvp searches the program path only when the name holds no slash.
    execvp(pppd_args[0], const_cast<char *const *>(pppd_args));
    return -1;
}

pid_t spawn_pppd(const pppd_launch &launch, int *pty_master)
{
    int tty_fd;
    if (openpty(pty_master, &tty_fd, nullptr, nullptr, nullptr) < 0)
        return -1;
    int report[2];
    if (!make_slave_quiet(tty_fd) || pipe2(report, O_CLOEXEC) < 0) {
        close_keeping_errno(tty_fd);
        close_keeping_errno(*pty_master);
        return -1;
    }
    log_debug("CTRL: pty_fd = %d", *pty_master);
    log_debug("CTRL: tty_fd = %d", tty_fd);
    pppdnotify_open();

    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        run_child(launch, tty_fd, *pty_master, report[1]);
    }
    const int err_fork = errno;
    pppdnotify_forked();
    errno = err_fork;
    close_keeping_errno(report[1]);
    close_keeping_errno(tty_fd);
    const int err = pid < 0 ? errno : child_report(report[0]);
    close(report[0]);
    if (err != 0) {
        // A child that could not exec has ended; SIGCHLD is ignored, so
        // the kernel has reaped it.
        close(*pty_master);
        errno = err;
        return -1;
    }
    // Reads take all pppd has written in one pass, and a pppd that stops
    // reading its input cannot block the loop in a write.
    const int flags = fcntl(*pty_master, F_GETFL);
    if (flags < 0 || fcntl(*pty_master, F_SETFL, flags | O_NONBLOCK) < 0)
        log_syserr("fcntl");
    return pid;
}
