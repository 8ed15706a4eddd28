// SPDX-License-Identifier: GPL-2.0-or-later
#include "pptpmanager.h"

#include "adopt.h"
#include "children.h"
#include "compat.h"
#include "log.h"
#include "managerstat.h"
#include "monoclock.h"
#include "netbytes.h"
#include "firstpacket.h"
#include "handlers.h"
#include "loghold.h"
#include "managerstat.h"
#include "ratelimit.h"
#include "reload.h"
#include "slots.h"
#include "sourcerate.h"
#include "spawn.h"
#include "vantid.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int PPTP_PORT = 1723;
// Clients that arrive together (a burst after an outage, many behind one
// NAT) wait here while the loop takes them in; SYN cookies cover floods.
constexpr int LISTEN_BACKLOG = 128;
// Connections taken from the listen queue in one pass, so that a burst
// reaches the first-packet screen together, and a full queue is emptied in
// one pass however fast one address refills it.
constexpr int ACCEPT_BURST = LISTEN_BACKLOG;
// An accept that fails for want of descriptors or memory leaves the
// connection in the listen queue, and the listener readable: it is left out
// of the wait this long, so that the loop does not spin until some close.
constexpr int64_t ACCEPT_PAUSE_MS = 100;
int64_t accept_paused_until_ms = 0;

// Milliseconds until the listener is watched again, 0 when it is.
int64_t accept_pause_left()
{
    if (!accept_paused_until_ms)
        return 0;
    const int64_t left = accept_paused_until_ms - monotonic_ms();
    if (left > 0)
        return left;
    accept_paused_until_ms = 0;
    return 0;
}

bool out_of_resources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}
constexpr const char *PROGRAM_PADDING = "                                "; // 32 blanks

[[noreturn]] void fatal(const char *message, const char *step)
{
    const int err = errno;
    log_err("%s", message);
    errno = err;
    log_syserr(step);
    managerstat_remove();
    std::exit(-1);
}

int create_host_socket()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fatal("MGR: Couldn't create host socket", "createHostSocket");
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        fatal("MGR: Couldn't create host socket", "createHostSocket");

    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = bindaddr ? inet_addr(bindaddr->c_str()) : htonl(INADDR_ANY);
    const servent *serv = getservbyname("pptp", "tcp");
    addr.sin_port = serv ? uint16_t(serv->s_port) : htons(PPTP_PORT);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(fd, LISTEN_BACKLOG) < 0)
        fatal("MGR: Couldn't create host socket", "createHostSocket");
    // A connection that vanishes between select and accept must not block
    // the loop in accept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Says once where clients can reach the server: the address and port the
// socket is bound to.
void log_listening(int listener)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    char text[INET_ADDRSTRLEN] = "?";
    if (getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    log_info("MGR: Listening on %s port %d", text, int(ntohs(addr.sin_port)));
}

// Where the next client can go: pool mode, the lowest free slot below the
// limit; delegate mode, 0 while live handlers are under their limit.  -1
// when there is no place.
int free_place()
{
    if (pptp_delegate)
        return handlers_live() < delegate_limit() ? 0 : -1;
    // Handlers taken over, or kept by a reload, count as well as the slots.
    if (handlers_live() >= pptp_connections)
        return -1;
    const int slot = slot_find_empty();
    return slot >= 0 && slot < pptp_connections ? slot : -1;
}

const char *flag(bool on) { return on ? "1" : "0"; }

// The manager's environment for a handler: without the churning mark, and
// with it when the source opens connections fast.
void handler_environment(std::vector<char *> &env, bool churning)
{
    static char churning_entry[64];
    std::snprintf(churning_entry, sizeof churning_entry, "%s=1", CHURNING_SOURCE_ENV);
    const size_t name_len = std::strlen(CHURNING_SOURCE_ENV);
    env.clear();
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, CHURNING_SOURCE_ENV, name_len) != 0 || (*e)[name_len] != '=')
            env.push_back(*e);
    if (churning)
        env.push_back(churning_entry);
    env.push_back(nullptr);
}

// The handler with the client on descriptor 0, or -1 when it could not be
// started (a failed exec leaves a child that has exited, to be reaped).
pid_t start_handler(int client, int slot, uint16_t base, bool churning)
{
    log_debug("MGR: Launching %s to handle client", vantilink_path);
    const std::string program = std::string(vantilink_path) + PROGRAM_PADDING;
    char call_id_base[8];
    std::snprintf(call_id_base, sizeof call_id_base, "%d", int(base));
    char auth_timeout[12], auth_tries[12];
    std::snprintf(auth_timeout, sizeof auth_timeout, "%d", pptp_authtimeout);
    std::snprintf(auth_tries, sizeof auth_tries, "%d", pptp_authtries);

    // 12 to 16 entries and the closing null.
    std::array<const char *, 17> args{};
    size_t n = 0;
    const bool pool = !pptp_delegate;
    args[n++] = program.c_str();
    args[n++] = flag(pptp_debug);
    args[n++] = flag(pptp_noipparam);
    args[n++] = flag(pppdoptstr.has_value());
    if (pppdoptstr)
        args[n++] = pppdoptstr->c_str();
    args[n++] = flag(speedstr.has_value());
    if (speedstr)
        args[n++] = speedstr->c_str();
    args[n++] = flag(pool);
    if (pool)
        args[n++] = slot_get_local(slot);
    args[n++] = flag(pool);
    if (pool)
        args[n++] = slot_get_remote(slot);
    args[n++] = call_id_base;
    args[n++] = ppp_binary->c_str();
    args[n++] = flag(pptp_logwtmp);
    args[n++] = auth_timeout;
    args[n++] = auth_tries;
    args[n] = nullptr;

    // A handler for a source that opens connections fast holds back its
    // lines until the client places a call (see vantilink(8)).
    static std::vector<char *> env;
    handler_environment(env, churning);

    const spawn_result r = spawn_client_program(
        vantilink_path, const_cast<char *const *>(args.data()), env.data(), client);
    if (r.pid < 0) {
        LOG_RATELIMITED(LOG_ERR, "MGR: fork() failed launching %s", vantilink_path);
        return -1;
    }
    if (r.exec_error != 0)
        log_err("MGR: Failed to exec %s!", vantilink_path);
    return r.pid;
}

// A screened client and its place: a handler with a Call ID base that no
// live handler holds.
void launch(const screened_conn &conn, int slot)
{
    const int client = conn.fd;
    const in_addr source = conn.source;
    const int base = handlers_pick_base(source);
    if (base < 0) {
        LOG_RATELIMITED(LOG_ERR, "MGR: no free Call ID range for %s, connection dropped",
                        inet_ntoa(source));
        managerstat_add(MGR_REFUSED_NO_SLOT);
        close(client);
        return;
    }
    const pid_t pid = start_handler(client, slot, uint16_t(base), conn.churning);
    if (pid < 0) {
        close(client);
        return;
    }

    // Its end is watched from now on; reaping waits for the loop, after the
    // records below.
    children_add(pid);
    close(client);
    adopt_pid_reused(pid);
    managerstat_add(MGR_HANDLERS_LAUNCHED);
    if (conn.churning)
        LOG_RATELIMITED(LOG_INFO, "MGR: %s opens connections fast: its handler holds back its "
                        "lines until a call is placed", inet_ntoa(source));
    handlers_add(pid, uint16_t(base), source);
    if (!pptp_delegate)
        slot_set_pid(slot, int(pid));
}

// The per-source bounds of the settings as now read (at start-up and after
// a reload; the rate buckets start full again).
void apply_source_bounds()
{
    waiting_set_source_limit(pptp_source_limit);
    sourcerate_configure(pptp_source_rate, pptp_source_burst);
    const int places = pptp_delegate ? delegate_limit() : pptp_connections;
    if (pptp_source_limit >= places)
        log_warn("MGR: one address may hold all %d places (per-source limit %d)", places,
                 pptp_source_limit);
}

bool under_source_limit(in_addr source)
{
    return handlers_of_source(source) < waiting_source_limit();
}

// Screened clients take the places there are, a source at a time.
void launch_screened()
{
    int slot;
    while (waiting_count() > 0 && (slot = free_place()) >= 0) {
        screened_conn conn;
        if (!waiting_take_screened(conn, under_source_limit))
            return;
        launch(conn, slot);
    }
}

// A new connection's source within its rate, or the connection closed.
bool admit(int client, in_addr source, bool &churning)
{
    const source_admit verdict = sourcerate_admit(source, monotonic_ms());
    if (verdict == source_admit::refused) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &source, text, sizeof text);
        LOG_RATELIMITED(LOG_WARNING, "MGR: too many new connections from %s, refused", text);
        managerstat_add(MGR_REFUSED_RATE);
        close(client);
        return false;
    }
    churning = verdict == source_admit::churning;
    return true;
}

// Takes what the listen queue holds, up to a burst, into the first-packet
// wait.
void accept_clients(int listener)
{
    for (int k = 0; k < ACCEPT_BURST; ++k) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int client =
            accept4(listener, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            const int err = errno;
            LOG_RATELIMITED(LOG_ERR, "MGR: accept() failed");
            errno = err;
            LOG_RATELIMITED(LOG_ERR, "%s: %s", "accept", std::strerror(err));
            if (out_of_resources(err))
                accept_paused_until_ms = monotonic_ms() + ACCEPT_PAUSE_MS;
            return;
        }
        managerstat_add(MGR_ACCEPTED);
        bool churning = false;
        if (admit(client, peer.sin_addr, churning))
            waiting_add(client, peer.sin_addr, pptp_stimeout, churning);
    }
}

} // namespace

int pptp_manager(int, char **)
{
    if (sigpipe_create() < 0)
        fatal("MGR: unable to setup sigchld pipe!", "sigpipe_create");
    sigpipe_assign(SIGCHLD);
    sigpipe_assign(SIGTERM);
    sigpipe_assign(SIGHUP);
    const int sigfd = sigpipe_fd();

    if (!managerstat_create()) {
        const int err = errno;
        log_warn("MGR: manager counters not published: %s", std::strerror(err));
    }
    log_info("MGR: Manager process started");
    if (!pptp_delegate)
        log_info("MGR: Maximum of %d connections available", pptp_connections);
    if (!handlers_init(pptp_delegate ? delegate_limit() : pptp_connections))
        fatal("MGR: unable to setup the handler table!", "calloc");
    apply_source_bounds();

    // A pid descriptor per handler, above the numbers select watches.
    raise_descriptor_limit();
    // What earlier handlers hold is known before the first client is let in.
    adopt_running_handlers();
    children_start();
    pidfd_watch_open();
    const int listener = create_host_socket();
    log_listening(listener);

    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        int maxfd = listener > sigfd ? listener : sigfd;
        // The listen queue is drained whether or not there is a place: the
        // wait table bounds what each source may hold there, so that one
        // source's connections cannot fill the queue and shut others out.
        const int64_t pause_ms = accept_pause_left();
        if (pause_ms <= 0)
            FD_SET(listener, &readable);
        // else descriptors or memory ran out: new connections wait in the queue.
        if (free_place() < 0) {
            if (pptp_delegate)
                LOG_RATELIMITED(LOG_ERR, "MGR: Limit of %d handlers reached - no more clients "
                                "can connect!", delegate_limit());
            else
                LOG_RATELIMITED(LOG_ERR, "MGR: No free connection slots or IPs - no more "
                                "clients can connect!");
        }
        FD_SET(sigfd, &readable);
        const int adopted_fd = adopt_watch_fd();
        if (adopted_fd >= 0) {
            FD_SET(adopted_fd, &readable);
            if (adopted_fd > maxfd)
                maxfd = adopted_fd;
        }
        waiting_watch(readable, maxfd);

        // The earliest first-packet deadline bounds the wait; signals cut it
        // short, and the wait is made again for the time left.
        const fd_set wanted = readable;
        for (;;) {
            int64_t left = waiting_timeout_ms();
            if (pause_ms > 0 && (left < 0 || pause_ms < left))
                left = pause_ms;
            for (const int64_t poll_ms : {adopt_poll_ms(), children_poll_ms()})
                if (poll_ms >= 0 && (left < 0 || poll_ms < left))
                    left = poll_ms;
            timeval tv{time_t(left / 1000), suseconds_t(left % 1000 * 1000)};
            if (select(maxfd + 1, &readable, nullptr, nullptr, left < 0 ? nullptr : &tv) >= 0)
                break;
            if (errno != EINTR)
                fatal("MGR: Error with manager select()!", "select");
            readable = wanted;
        }

        if (FD_ISSET(sigfd, &readable)) {
            const int signum = sigpipe_read();
            if (signum == SIGTERM) {
                adopt_reap();
                children_sigchld();
                log_info("MGR: Shutting down on SIGTERM; sessions left running: %d",
                         handlers_live());
                waiting_close_all();
                close(listener);
                ratelimit_flush();
                managerstat_remove();
                return 0;
            }
            if (signum == SIGCHLD) {
                // Through the pid descriptors first: what is left for a
                // sweep's walk over every child is only what they miss.
                adopt_reap();
                children_sigchld();
            }
            if (signum == SIGHUP && reload_configuration())
                apply_source_bounds();
        }
        if (adopt_count() > 0 || (adopted_fd >= 0 && FD_ISSET(adopted_fd, &readable)))
            adopt_reap();
        children_poll();
        waiting_screen(readable);
        launch_screened();
        if (FD_ISSET(listener, &readable))
            accept_clients(listener);
    }
}
