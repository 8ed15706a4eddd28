// SPDX-License-Identifier: GPL-2.0-or-later
#include "demuxlink.h"

#include "demuxproto.h"
#include "fdpass.h"
#include "log.h"
#include "pptpgre.h"
#include "ratelimit.h"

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

int gre_open_call_path(uint32_t call_id_pair, const in_addr *addrs)
{
    int send_fd = -1;
    const int s = demux_register(demux_socket_path(), call_id_pair, CLIENT_FD, &send_fd);
    if (s >= 0) {
        gre_route_shared(send_fd, addrs[0], addrs[1]);
        return s;
    }
    return pptp_gre_socket(call_id_pair, addrs);
}
