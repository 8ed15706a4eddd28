#include "pptpmanager.h"

#include "compat.h"
#include "log.h"
#include "netbytes.h"
#include "ctrlmsg.h"
#include "slots.h"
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
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int PPTP_PORT = 1723;
constexpr int LISTEN_BACKLOG = 3;
constexpr uint16_t CALL_ID_STEP = 128;
constexpr const char *PROGRAM_PADDING = "                                "; // 32 blanks

// Call ID base of the next handler; each launch moves it on by 128.
uint16_t unique_call_id = 0;

[[noreturn]] void fatal(const char *message, const char *step)
{
    const int err = errno;
    log_err("%s", message);
    errno = err;
    log_syserr(step);
    std::exit(-1);
}

int create_host_socket()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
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

void reap_children()
{
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
        if (pptp_delegate) {
            log_debug("MGR: Reaped child %d", int(pid));
            continue;
        }
        const int index = slot_find_by_pid(int(pid));
        if (index < 0) {
            log_info("MGR: Reaped unknown child %d", int(pid));
            continue;
        }
        slot_set_pid(index, 0);
        log_debug("MGR: Reaped child %d", int(pid));
    }
}

double monotonic_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The client must send within pptp_stimeout seconds.  A signal (a handler
// ending, say) does not cut the wait short: the wait goes on for the time
// left, and the signal's record stays in the pipe for the next pass.
bool first_packet_arrived(int fd)
{
    if (fd >= FD_SETSIZE)
        return false;
    // A negative timeout waits no time at all: data must be there already.
    const double deadline = monotonic_seconds() + (pptp_stimeout > 0 ? pptp_stimeout : 0);
    for (;;) {
        double left = deadline - monotonic_seconds();
        if (left < 0)
            left = 0;
        timeval tv;
        tv.tv_sec = time_t(left);
        tv.tv_usec = suseconds_t((left - double(tv.tv_sec)) * 1e6);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        const int r = select(fd + 1, &readable, nullptr, nullptr, &tv);
        if (r > 0)
            return FD_ISSET(fd, &readable);
        if (r == 0 || errno != EINTR)
            return false;
    }
}

// The first 12 bytes must open a Start-Control-Connection-Request.  They are
// only peeked at: the handler reads the whole message itself.
bool screen_first_packet(int fd)
{
    if (!first_packet_arrived(fd)) {
        log_err("MGR: dropped slow initial connection");
        return false;
    }
    uint8_t header[PPTP_HEADER_SIZE];
    if (recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT) != ssize_t(sizeof header)) {
        log_err("MGR: dropped small initial connection");
        return false;
    }
    const int length = get16(header + ctrl_packet_header::length);
    if (length < 1 || length > PPTP_MAX_CTRL_PCKT_SIZE) {
        log_warn("MGR: initial packet length %d outside (0 - %d)", length, PPTP_MAX_CTRL_PCKT_SIZE);
        return false;
    }
    // The cookie is tested before the message type that precedes it.
    if (get32(header + ctrl_packet_header::magic) != PPTP_MAGIC) {
        log_warn("MGR: initial packet bad magic");
        return false;
    }
    if (get16(header + ctrl_packet_header::pptp_type) != PPTP_CTRL_MESSAGE) {
        log_warn("MGR: initial packet has bad type");
        return false;
    }
    const unsigned ctrl_type = get16(header + ctrl_packet_header::ctrl_type);
    if (ctrl_type != START_CTRL_CONN_RQST) {
        log_warn("MGR: initial packet has bad ctrl type 0x%x", ctrl_type);
        return false;
    }
    return true;
}

const char *flag(bool on) { return on ? "1" : "0"; }

// In the child: the client on descriptor 0, then the handler in our place.
[[noreturn]] void launch_handler(int listener, int client, int slot)
{
    // Until the exec, a signal must not write into the pipe that this child
    // still shares with the manager.
    signal(SIGCHLD, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    close(listener);
    log_debug("MGR: Launching %s to handle client", vantilink_path);
    if (client != 0) {
        dup2(client, 0);
        close(client);
    }

    const std::string program = std::string(vantilink_path) + PROGRAM_PADDING;
    char call_id_base[8];
    std::snprintf(call_id_base, sizeof call_id_base, "%d", int(unique_call_id));

    // 10 to 14 entries and the closing null.
    std::array<const char *, 15> args{};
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
    args[n] = nullptr;

    execve(vantilink_path, const_cast<char *const *>(args.data()), environ);
    log_err("MGR: Failed to exec %s!", vantilink_path);
    _exit(1);
}

void accept_client(int listener, int slot)
{
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) {
        const int err = errno;
        log_err("MGR: accept() failed");
        errno = err;
        log_syserr("accept");
        return;
    }
    if (!screen_first_packet(client)) {
        close(client);
        return;
    }

    const pid_t pid = fork();
    if (pid < 0) {
        log_err("MGR: fork() failed launching %s", vantilink_path);
        close(client);
        return;
    }
    if (pid == 0)
        launch_handler(listener, client, slot);

    close(client);
    unique_call_id = uint16_t(unique_call_id + CALL_ID_STEP);
    if (!pptp_delegate)
        slot_set_pid(slot, int(pid));
}

} // namespace

int pptp_manager(int, char **)
{
    if (sigpipe_create() < 0)
        fatal("MGR: unable to setup sigchld pipe!", "sigpipe_create");
    sigpipe_assign(SIGCHLD);
    sigpipe_assign(SIGTERM);
    const int sigfd = sigpipe_fd();

    log_info("MGR: Manager process started");
    if (!pptp_delegate)
        log_info("MGR: Maximum of %d connections available", pptp_connections);

    const int listener = create_host_socket();
    const int maxfd = listener > sigfd ? listener : sigfd;

    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        int slot = -1;
        if (pptp_delegate) {
            FD_SET(listener, &readable);
        } else {
            // The lowest free slot below the limit; without one, clients
            // wait in the listen backlog.
            slot = slot_find_empty();
            if (slot >= 0 && slot < pptp_connections) {
                FD_SET(listener, &readable);
            } else {
                slot = -1;
                log_err("MGR: No free connection slots or IPs - no more clients can connect!");
            }
        }
        FD_SET(sigfd, &readable);

        const fd_set wanted = readable;
        while (select(maxfd + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno != EINTR)
                fatal("MGR: Error with manager select()!", "select");
            readable = wanted;
        }

        if (FD_ISSET(sigfd, &readable)) {
            const int signum = sigpipe_read();
            if (signum == SIGTERM)
                return 0;
            if (signum == SIGCHLD)
                reap_children();
        }
        if (FD_ISSET(listener, &readable))
            accept_client(listener, slot);
    }
}
