// SPDX-License-Identifier: GPL-2.0-or-later
// The PPTP control client (RFC 2637 section 2): placing a call, answering the
// server's keep-alive, clearing the call.
#include "greclient.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace greclient {

int read_ctrl(int fd, uint8_t *buf, double deadline)
{
    if (!read_exact(fd, buf, 12, deadline))
        return -1;
    uint16_t len = get16(buf);
    if (len < 12 || len > 220 || get32(buf + 4) != PPTP_MAGIC)
        return -1;
    if (!read_exact(fd, buf + 12, len - 12u, deadline))
        return -1;
    return get16(buf + 8);
}

bool send_all(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) {
            if (r < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += r;
        n -= size_t(r);
    }
    return true;
}

void answer_echo(int fd, const uint8_t *req)
{
    uint8_t m[20];
    ctrl_header(m, 20, 6);
    std::memcpy(m + 12, req + 12, 4);
    m[16] = 1;
    send_all(fd, m, sizeof m);
}

const char *place_step = "";

bool place_call(call &c, const std::string &local, const std::string &server, int port,
                uint16_t call_id, double timeout)
{
    double deadline = now_s() + timeout;
    c.call_id = call_id;
    c.tcp = socket(AF_INET, SOCK_STREAM, 0);
    if (c.tcp < 0)
        return false;
    sockaddr_in l = addr_of(local, 0), r = addr_of(server, port);
    if (bind(c.tcp, reinterpret_cast<sockaddr *>(&l), sizeof l) != 0)
        return false;
    timeval tv{int(timeout), 0};
    setsockopt(c.tcp, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    place_step = "connect";
    if (connect(c.tcp, reinterpret_cast<sockaddr *>(&r), sizeof r) != 0)
        return false;
    uint8_t m[220];
    place_step = "Start-Control-Connection";
    if (!send_all(c.tcp, m, build_sccrq(m)))
        return false;
    if (read_ctrl(c.tcp, m, deadline) != 2 || m[14] != 1)
        return false;
    c.control_at = now_s();
    place_step = "Outgoing-Call";
    if (!send_all(c.tcp, m, build_ocrq(m, call_id, call_id)))
        return false;
    for (;;) {
        int type = read_ctrl(c.tcp, m, deadline);
        if (type == 5) {
            answer_echo(c.tcp, m);
            continue;
        }
        if (type != 8 || m[16] != 1 || get16(m + 14) != call_id)
            return false;
        c.server_call_id = get16(m + 12);
        c.placed_at = now_s();
        return true;
    }
}

bool clear_call(call &c, double timeout)
{
    uint8_t m[220];
    bool ok = send_all(c.tcp, m, build_call_clear(m, c.call_id));
    double deadline = now_s() + timeout;
    while (ok) {
        if (!wait_readable(c.tcp, deadline)) {
            ok = false;
            break;
        }
        ssize_t r = recv(c.tcp, m, sizeof m, 0);
        if (r == 0)
            break;
        if (r < 0 && errno != EINTR)
            break; // a reset also ends it
    }
    close(c.tcp);
    c.tcp = -1;
    return ok;
}

} // namespace greclient
