// SPDX-License-Identifier: GPL-2.0-or-later
#include "firstpacket.h"

#include "ctrlmsg.h"
#include "log.h"
#include "monoclock.h"
#include "netbytes.h"
#include "ratelimit.h"

#include <array>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct waiting_conn {
    int fd = -1;          // -1: the entry is free
    in_addr source{};
    int64_t deadline_ms = 0;
    uint64_t order = 0;   // accept order: the oldest is dropped or served first
    bool screened = false;
};

std::array<waiting_conn, FIRST_PACKET_MAX_WAITING> table;
uint64_t accepted = 0;

void release(waiting_conn &c)
{
    close(c.fd);
    c = waiting_conn{};
}

int from_source(in_addr source)
{
    int n = 0;
    for (const auto &c : table)
        if (c.fd >= 0 && c.source.s_addr == source.s_addr)
            ++n;
    return n;
}

waiting_conn *free_entry()
{
    for (auto &c : table)
        if (c.fd < 0)
            return &c;
    return nullptr;
}

// The connection that has waited longest for its first bytes; screened ones
// have done their part and keep their place.
waiting_conn *oldest_unscreened()
{
    waiting_conn *oldest = nullptr;
    for (auto &c : table)
        if (c.fd >= 0 && !c.screened && (!oldest || c.order < oldest->order))
            oldest = &c;
    return oldest;
}

void screen_one(waiting_conn &c)
{
    uint8_t header[PPTP_HEADER_SIZE];
    const ssize_t got = recv(c.fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
    if (screen_header(header, long(got)))
        c.screened = true;
    else
        release(c);
}

} // namespace

bool screen_header(const uint8_t *header, long got)
{
    if (got != long(PPTP_HEADER_SIZE)) {
        LOG_RATELIMITED(LOG_ERR, "MGR: dropped small initial connection");
        return false;
    }
    const int length = get16(header + ctrl_packet_header::length);
    if (length < 1 || length > PPTP_MAX_CTRL_PCKT_SIZE) {
        LOG_RATELIMITED(LOG_WARNING, "MGR: initial packet length %d outside (0 - %d)", length,
                        PPTP_MAX_CTRL_PCKT_SIZE);
        return false;
    }
    // The cookie is tested before the message type that precedes it.
    if (get32(header + ctrl_packet_header::magic) != PPTP_MAGIC) {
        LOG_RATELIMITED(LOG_WARNING, "MGR: initial packet bad magic");
        return false;
    }
    if (get16(header + ctrl_packet_header::pptp_type) != PPTP_CTRL_MESSAGE) {
        LOG_RATELIMITED(LOG_WARNING, "MGR: initial packet has bad type");
        return false;
    }
    const unsigned ctrl_type = get16(header + ctrl_packet_header::ctrl_type);
    if (ctrl_type != START_CTRL_CONN_RQST) {
        LOG_RATELIMITED(LOG_WARNING, "MGR: initial packet has bad ctrl type 0x%x", ctrl_type);
        return false;
    }
    return true;
}

void waiting_add(int fd, in_addr source, int timeout_s)
{
    if (fd >= FD_SETSIZE) {
        LOG_RATELIMITED(LOG_ERR, "MGR: connection descriptor %d beyond select's reach, dropped",
                        fd);
        close(fd);
        return;
    }
    if (from_source(source) >= FIRST_PACKET_MAX_PER_SOURCE) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &source, text, sizeof text);
        LOG_RATELIMITED(LOG_WARNING,
                        "MGR: too many connections awaiting a first packet from %s, dropped", text);
        close(fd);
        return;
    }
    waiting_conn *c = free_entry();
    if (!c) {
        c = oldest_unscreened();
        if (!c) {
            // Cannot happen while the loop listens only with a place free,
            // but a table of screened connections is never overrun.
            close(fd);
            return;
        }
        LOG_RATELIMITED(LOG_WARNING,
                        "MGR: too many connections awaiting a first packet, dropped the oldest");
        release(*c);
    }
    c->fd = fd;
    c->source = source;
    c->deadline_ms = monotonic_ms() + (timeout_s > 0 ? int64_t(timeout_s) * 1000 : 0);
    c->order = accepted++;
    c->screened = false;
}

void waiting_watch(fd_set &readable, int &maxfd)
{
    for (const auto &c : table) {
        if (c.fd < 0 || c.screened)
            continue;
        FD_SET(c.fd, &readable);
        if (c.fd > maxfd)
            maxfd = c.fd;
    }
}

int64_t waiting_timeout_ms()
{
    int64_t earliest = -1;
    for (const auto &c : table)
        if (c.fd >= 0 && !c.screened && (earliest < 0 || c.deadline_ms < earliest))
            earliest = c.deadline_ms;
    if (earliest < 0)
        return -1;
    const int64_t left = earliest - monotonic_ms();
    return left > 0 ? left : 0;
}

void waiting_screen(const fd_set &readable)
{
    for (auto &c : table)
        if (c.fd >= 0 && !c.screened && FD_ISSET(c.fd, &readable))
            screen_one(c);
    const int64_t now = monotonic_ms();
    for (auto &c : table) {
        if (c.fd >= 0 && !c.screened && now >= c.deadline_ms) {
            LOG_RATELIMITED(LOG_ERR, "MGR: dropped slow initial connection");
            release(c);
        }
    }
}

bool waiting_take_screened(int &fd, in_addr &source)
{
    waiting_conn *first = nullptr;
    for (auto &c : table)
        if (c.fd >= 0 && c.screened && (!first || c.order < first->order))
            first = &c;
    if (!first)
        return false;
    fd = first->fd;
    source = first->source;
    *first = waiting_conn{};
    return true;
}

int waiting_count()
{
    int n = 0;
    for (const auto &c : table)
        if (c.fd >= 0)
            ++n;
    return n;
}

void waiting_close_all()
{
    for (auto &c : table)
        if (c.fd >= 0)
            release(c);
}
