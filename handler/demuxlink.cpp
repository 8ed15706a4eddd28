// SPDX-License-Identifier: GPL-2.0-or-later
#include "demuxlink.h"

#include "demuxproto.h"
#include "fdpass.h"
#include "grefilter.h"
#include "log.h"
#include "pptpgre.h"
#include "ratelimit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The client socket is descriptor 0 for the whole of a handler's life.
constexpr int CLIENT_FD = 0;

bool send_registration(int s, uint16_t own_call_id, int ctrl_fd)
{
    const demux_registration reg{DEMUX_MAGIC, own_call_id, 0};
    return send_with_fd(s, &reg, sizeof reg, ctrl_fd, MSG_NOSIGNAL) == ssize_t(sizeof reg);
}

// The reply's result, with the passed descriptor in *passed (-1 if none);
// -1 when no reply came in time.
int read_reply(int s, int *passed)
{
    *passed = -1;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, DEMUX_REPLY_WAIT_MS) != 1)
        return -1;
    demux_reply r{};
    iovec iov{&r, sizeof r};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(s, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0)
        return -1;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm))
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS &&
            cm->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(passed, CMSG_DATA(cm), sizeof(int));
    if (n != ssize_t(sizeof r) || r.magic != DEMUX_MAGIC)
        return -1;
    return int(r.result);
}

} // namespace

int demux_register(const char *path, uint32_t call_id_pair, int ctrl_fd, int *send_fd)
{
    *send_fd = -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path)
        return -1;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        // No demultiplexer on this server (or not now): the usual case of a
        // lone handler, worth no more than a debug line.
        log_debug("GRE: no demultiplexer at %s (%s)", path, std::strerror(errno));
        close(s);
        return -1;
    }
    int passed = -1;
    const int result =
        send_registration(s, uint16_t(call_id_pair), ctrl_fd) ? read_reply(s, &passed) : -1;
    if (result != demux_accepted || passed < 0) {
        if (passed >= 0)
            close(passed);
        close(s);
        if (result < 0)
            LOG_RATELIMITED(LOG_WARNING, "GRE: the demultiplexer did not answer the call's "
                                         "registration, receiving on the call's own socket");
        else
            LOG_RATELIMITED(LOG_WARNING, "GRE: the demultiplexer refused the call (result %d), "
                                         "receiving on the call's own socket",
                            result);
        return -1;
    }
    const int flags = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, flags | O_NONBLOCK);
    *send_fd = passed;
    return s;
}

namespace {

enum class path_mode {
    alone,    // the call's own socket, no registration (or the registration lost)
    demux,    // through the demultiplexer
    asking,   // through it, its own socket open and a place asked for
    switching, // the marker came: the call's own socket is next
    own,      // on its own socket, the registration held as the place's token
    draining, // the place given back: what its own socket holds is read first
};

// The registered call's path: the connection (registration and place), the
// call's own socket while it has one, and a copy of the shared send socket
// for the way back.
struct call_path {
    path_mode mode = path_mode::alone;
    int conn = -1;
    int own = -1;
    int send = -1;
    uint32_t call_id_pair = 0;
    in_addr addrs[2]{};
    bool never = false;        // the demultiplexer has no places
    int64_t retry_ms = 0;      // no asking before this
    int64_t window_ms = -1;    // the rate's window started
    uint64_t window_frames = 0;
    int64_t quiet_ms = 0;      // time on its own socket below the low rate
    uint32_t asked_rate = 0;   // frames a second when the place was asked for
};
call_path path;

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool send_request(demux_op op)
{
    const demux_request r{DEMUX_MAGIC, op};
    return send(path.conn, &r, sizeof r, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(sizeof r);
}

// The registration is lost on the way (the demultiplexer gone or silent):
// the call stays on its own socket, as a call without a demultiplexer.
int stay_alone()
{
    LOG_RATELIMITED(LOG_WARNING, "GRE: the demultiplexer did not take the call back, "
                                 "receiving on the call's own socket");
    close_fd(path.conn);
    close_fd(path.send);
    path.mode = path_mode::alone;
    return path.own;
}

// Asks for a place, with the call's own socket open already, so that from
// the moment the demultiplexer leaves the call out no packet goes unseen.
void ask_for_own(int64_t now_ms, uint32_t rate)
{
    path.asked_rate = rate;
    path.own = pptp_gre_socket(path.call_id_pair, path.addrs);
    if (path.own < 0 || !send_request(demux_go_own)) {
        close_fd(path.own);
        path.retry_ms = now_ms + GRE_OWN_RETRY_MS;
        return;
    }
    path.mode = path_mode::asking;
}

int switch_to_own()
{
    gre_route_release(); // sends go on the call's own, connected socket
    path.mode = path_mode::own;
    path.quiet_ms = 0;
    log_debug("GRE: the call receives on its own socket (%u frames/s)", unsigned(path.asked_rate));
    return path.own;
}

// Once the call's own socket holds nothing more, the connection again.
int drained()
{
    pollfd p{path.own, POLLIN, 0};
    if (poll(&p, 1, 0) != 0)
        return path.own;
    const int send_copy = dup(path.send);
    if (send_copy < 0)
        return stay_alone();
    close_fd(path.own);
    gre_route_shared(send_copy, path.addrs[0], path.addrs[1], gre_path_marker);
    path.mode = path_mode::demux;
    log_debug("GRE: the call receives through the demultiplexer again");
    return path.conn;
}

// Gives the place back: the demultiplexer takes the call in again and
// answers.  The call's own socket then takes in nothing more, and the loop
// reads what it holds (those packets that came on both, the numbering
// drops) before the call reads its connection again.
int give_back()
{
    if (!send_request(demux_give_back))
        return stay_alone();
    pollfd p{path.conn, POLLIN, 0};
    if (poll(&p, 1, GRE_BACK_WAIT_MS) != 1)
        return stay_alone();
    demux_marker m{};
    if (recv(path.conn, &m, sizeof m, MSG_DONTWAIT) != ssize_t(sizeof m) ||
        m.magic != DEMUX_MARK_MAGIC || m.mark != demux_marked_back)
        return stay_alone();
    gre_filter_drop_all_locked(path.own);
    path.mode = path_mode::draining;
    return drained();
}

} // namespace

int gre_open_call_path(uint32_t call_id_pair, const in_addr *addrs)
{
    gre_path_release();
    int send_fd = -1;
    const int s = demux_register(demux_socket_path(), call_id_pair, CLIENT_FD, &send_fd);
    if (s < 0)
        return pptp_gre_socket(call_id_pair, addrs);
    path.send = dup(send_fd);
    gre_route_shared(send_fd, addrs[0], addrs[1], gre_path_marker);
    path.conn = s;
    path.mode = path_mode::demux;
    path.call_id_pair = call_id_pair;
    path.addrs[0] = addrs[0];
    path.addrs[1] = addrs[1];
    return s;
}

bool gre_path_marker(const void *msg, unsigned len)
{
    demux_marker m{};
    if (len != sizeof m)
        return false;
    std::memcpy(&m, msg, sizeof m);
    if (m.magic != DEMUX_MARK_MAGIC)
        return false;
    if (path.mode != path_mode::asking)
        return true; // not asked for: nothing to do
    if (m.mark == demux_marked_own) {
        path.mode = path_mode::switching;
        return true;
    }
    close_fd(path.own);
    path.mode = path_mode::demux;
    path.never = m.mark == demux_marked_never;
    path.retry_ms = path.window_ms + GRE_OWN_RETRY_MS;
    return true;
}

int gre_path_pass(int fd, int64_t now_ms)
{
    if (path.mode == path_mode::alone || path.send < 0)
        return fd;
    if (path.mode == path_mode::switching)
        return switch_to_own();
    if (path.mode == path_mode::draining)
        return drained();
    if (path.window_ms < 0) {
        path.window_ms = now_ms;
        path.window_frames = stats.frames_in;
    }
    const int64_t elapsed = now_ms - path.window_ms;
    if (elapsed < GRE_RATE_WINDOW_MS)
        return fd;
    const uint32_t rate = uint32_t((stats.frames_in - path.window_frames) * 1000 / uint64_t(elapsed));
    path.window_ms = now_ms;
    path.window_frames = stats.frames_in;
    if (path.mode == path_mode::demux && rate >= GRE_OWN_RATE && !path.never &&
        now_ms >= path.retry_ms) {
        ask_for_own(now_ms, rate);
        return fd;
    }
    if (path.mode != path_mode::own)
        return fd;
    path.quiet_ms = rate < GRE_BACK_RATE ? path.quiet_ms + elapsed : 0;
    return path.quiet_ms >= GRE_BACK_QUIET_MS ? give_back() : fd;
}

int64_t gre_path_wait_ms(int64_t now_ms)
{
    if (path.mode != path_mode::own)
        return -1;
    return std::max<int64_t>(0, path.window_ms + GRE_RATE_WINDOW_MS - now_ms);
}

bool gre_path_on_own_socket() { return path.mode == path_mode::own; }

void gre_path_release()
{
    // The descriptor the loop reads is closed by the loop; the others here.
    if (path.mode == path_mode::own || path.mode == path_mode::draining ||
        path.mode == path_mode::alone)
        path.own = -1;
    else
        path.conn = -1;
    close_fd(path.own);
    close_fd(path.conn);
    close_fd(path.send);
    path = call_path{};
}

int (*pptp_gre_open)(uint32_t call_id_pair, const in_addr *addrs) = gre_open_call_path;

int pptp_gre_init(uint32_t call_id_pair, int /*pty_fd*/, const in_addr *addrs)
{
    gre_route_release();
    const int s = pptp_gre_open(call_id_pair, addrs);
    if (s < 0)
        return -1;
    gre_tunnel_begin(call_id_pair);
    return s;
}
