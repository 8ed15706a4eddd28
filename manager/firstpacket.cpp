// SPDX-License-Identifier: GPL-2.0-or-later
#include "firstpacket.h"

#include "ctrlmsg.h"
#include "log.h"
#include "managerstat.h"
#include "monoclock.h"
#include "netbytes.h"
#include "ratelimit.h"

#include <array>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum class stage : uint8_t {
    header,   // nothing judged yet
    rest,     // the header passed; the rest of the message is awaited
    screened, // the whole message is there: waiting for a place
};

struct waiting_conn {
    int fd = -1;          // -1: the entry is free
    in_addr source{};
    int64_t deadline_ms = 0;
    uint64_t order = 0;   // accept order: the oldest is dropped or served first
    stage at = stage::header;
    uint16_t length = 0;  // the message's Length, from stage rest on
    bool churning = false;
};

std::array<waiting_conn, FIRST_PACKET_MAX_WAITING> table;
uint64_t accepted = 0;
int source_limit = 64;
uint32_t last_served = 0; // host order: round-robin position among sources

bool watched(const waiting_conn &c) { return c.fd >= 0 && c.at != stage::screened; }

void release(waiting_conn &c)
{
    close(c.fd);
    c = waiting_conn{};
}

const char *text_of(in_addr source, char (&buf)[INET_ADDRSTRLEN])
{
    inet_ntop(AF_INET, &source, buf, sizeof buf);
    return buf;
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

// The oldest connection among those pick accepts; one that has not yet
// shown its whole message goes before any that has.
template <typename Pick> waiting_conn *oldest(Pick pick)
{
    waiting_conn *best = nullptr;
    for (auto &c : table) {
        if (c.fd < 0 || !pick(c))
            continue;
        if (!best || (watched(c) && !watched(*best)) ||
            (watched(c) == watched(*best) && c.order < best->order))
            best = &c;
    }
    return best;
}

// Whom a full table gives up: the oldest connection of the sources that
// hold the most entries, so that no source with fewer is pushed out for
// them.  Sources are counted in a small open-addressed table of their own.
waiting_conn *victim_of_full_table()
{
    constexpr size_t SIZE = 2 * FIRST_PACKET_MAX_WAITING;
    struct tally {
        uint32_t addr;
        int count;
    };
    std::array<tally, SIZE> tallies{};
    auto tally_of = [&](uint32_t addr) -> tally & {
        size_t k = size_t((uint64_t(addr) * 0x9E3779B97F4A7C15ull) >> 32) % SIZE;
        while (tallies[k].count != 0 && tallies[k].addr != addr)
            k = (k + 1) % SIZE;
        tallies[k].addr = addr;
        return tallies[k];
    };
    int most = 0;
    for (const auto &c : table)
        if (c.fd >= 0 && ++tally_of(c.source.s_addr).count > most)
            most = tally_of(c.source.s_addr).count;
    return oldest([&](const waiting_conn &w) { return tally_of(w.source.s_addr).count == most; });
}

void set_rcvlowat(int fd, int bytes)
{
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

void refuse_bad_first(waiting_conn &c)
{
    managerstat_add(MGR_REFUSED_BAD_FIRST);
    release(c);
}

// The first message as far as it has come, without consuming it: the
// handler reads it itself.
void screen_one(waiting_conn &c)
{
    uint8_t message[PPTP_MAX_CTRL_PCKT_SIZE];
    if (c.at == stage::header) {
        const ssize_t got = recv(c.fd, message, sizeof message, MSG_PEEK | MSG_DONTWAIT);
        if (!screen_header(message, got >= long(PPTP_HEADER_SIZE) ? long(PPTP_HEADER_SIZE)
                                                                   : long(got))) {
            refuse_bad_first(c);
            return;
        }
        c.length = get16(message + ctrl_packet_header::length);
        if (got >= c.length) {
            c.at = stage::screened;
            return;
        }
        // Not woken again until the whole message is there (or the client
        // closes): a client that trickles it costs no turns of the loop.
        c.at = stage::rest;
        set_rcvlowat(c.fd, c.length);
        return;
    }
    const ssize_t got = recv(c.fd, message, c.length, MSG_PEEK | MSG_DONTWAIT);
    if (got < c.length) {
        // Readable short of the low-water mark: the client closed or failed
        // before its message was whole.
        LOG_RATELIMITED(LOG_ERR, "MGR: dropped small initial connection");
        refuse_bad_first(c);
        return;
    }
    set_rcvlowat(c.fd, 1);
    c.at = stage::screened;
}

// The source's next connection pushes out its own oldest one.
void make_room_in_source(in_addr source)
{
    waiting_conn *c = oldest([&](const waiting_conn &w) {
        return w.source.s_addr == source.s_addr;
    });
    if (!c)
        return;
    char text[INET_ADDRSTRLEN];
    LOG_RATELIMITED(LOG_WARNING,
                    "MGR: too many connections awaiting a first packet from %s, dropped the oldest",
                    text_of(source, text));
    managerstat_add(MGR_REFUSED_PER_SOURCE);
    release(*c);
}

} // namespace

void waiting_set_source_limit(int limit) { source_limit = limit > 0 ? limit : 1; }
int waiting_source_limit() { return source_limit; }

bool screen_header(const uint8_t *header, long got)
{
    // Must come first, since the fields below are filled only when the whole header was received.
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

void waiting_add(int fd, in_addr source, int timeout_s, bool churning)
{
    if (fd >= FD_SETSIZE) {
        LOG_RATELIMITED(LOG_ERR, "MGR: connection descriptor %d beyond select's reach, dropped",
                        fd);
        managerstat_add(MGR_REFUSED_NO_SLOT);
        close(fd);
        return;
    }
    if (from_source(source) >= source_limit)
        make_room_in_source(source);
    waiting_conn *c = free_entry();
    if (!c) {
        c = victim_of_full_table();
        LOG_RATELIMITED(LOG_WARNING,
                        "MGR: too many connections awaiting a first packet, dropped the oldest");
        managerstat_add(MGR_REFUSED_NO_SLOT);
        release(*c);
    }
    c->fd = fd;
    c->source = source;
    c->deadline_ms = monotonic_ms() + (timeout_s > 0 ? int64_t(timeout_s) * 1000 : 0);
    c->order = accepted++;
    c->at = stage::header;
    c->length = 0;
    c->churning = churning;
}

void waiting_watch(fd_set &readable, int &maxfd)
{
    for (const auto &c : table) {
        if (!watched(c))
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
        if (watched(c) && (earliest < 0 || c.deadline_ms < earliest))
            earliest = c.deadline_ms;
    if (earliest < 0)
        return -1;
    const int64_t left = earliest - monotonic_ms();
    return left > 0 ? left : 0;
}

void waiting_screen(const fd_set &readable)
{
    for (auto &c : table)
        if (watched(c) && FD_ISSET(c.fd, &readable))
            screen_one(c);
    const int64_t now = monotonic_ms();
    for (auto &c : table) {
        if (watched(c) && now >= c.deadline_ms) {
            LOG_RATELIMITED(LOG_ERR, "MGR: dropped slow initial connection");
            managerstat_add(MGR_REFUSED_FIRST_TIMEOUT);
            release(c);
        }
    }
}

bool waiting_take_screened(screened_conn &out, bool (*may_launch)(in_addr source))
{
    // The next source after the last one served, in address order, wrapping.
    waiting_conn *next = nullptr;  // address above last_served
    waiting_conn *first = nullptr; // lowest address of all (the wrap)
    auto better = [](const waiting_conn *have, const waiting_conn &c) {
        if (!have)
            return true;
        const uint32_t a = ntohl(c.source.s_addr), b = ntohl(have->source.s_addr);
        return a < b || (a == b && c.order < have->order);
    };
    for (auto &c : table) {
        if (c.fd < 0 || c.at != stage::screened || !may_launch(c.source))
            continue;
        if (ntohl(c.source.s_addr) > last_served && better(next, c))
            next = &c;
        if (better(first, c))
            first = &c;
    }
    waiting_conn *pick = next ? next : first;
    if (!pick)
        return false;
    out = {pick->fd, pick->source, pick->churning};
    last_served = ntohl(pick->source.s_addr);
    *pick = waiting_conn{};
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
