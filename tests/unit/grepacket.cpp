// SPDX-License-Identifier: GPL-2.0-or-later
#include "grepacket.h"

#include "netbytes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Builds GRE packets byte by byte and opens raw sockets for them. gre_data and gre_ack_only only
// fill in fields; gre_packet lays them out, letting the flag bits decide which optional parts
// follow the eight fixed bytes. It does not check the fields against each other, so a test can
// build an inconsistent packet.
constexpr uint8_t FLAG_S = 0x10; // sequence number present
constexpr uint8_t FLAG_A = 0x80; // acknowledgement number present (in the version byte)

void append32(std::vector<uint8_t> &out, uint32_t v)
{
    uint8_t b[4];
    put32(b, v);
    out.insert(out.end(), b, b + 4);
}

} // namespace

std::vector<uint8_t> gre_packet(const gre_fields &f)
{
    const bool numbered = f.flags & FLAG_S;
    const size_t carried = numbered ? f.payload.size() : 0;
    std::vector<uint8_t> p(8);
    p[0] = f.flags;
    p[1] = f.version;
    put16(&p[2], f.protocol);
    // A length of 0 or more is written as given, cut to 16 bits, even if it disagrees with the
    // payload; -1 with the default payload writes 4.
    put16(&p[4], uint16_t(f.payload_length >= 0 ? size_t(f.payload_length) : carried));
    put16(&p[6], f.call_id);
    if (numbered)
        append32(p, f.seq);
    if (f.version & FLAG_A)
        append32(p, f.ack);
    p.insert(p.end(), f.payload.begin(), f.payload.begin() + long(carried));
    return p;
}

gre_fields gre_data(uint16_t call_id, uint32_t seq, std::vector<uint8_t> payload)
{
    return {.call_id = call_id, .seq = seq, .payload = std::move(payload)};
}

gre_fields gre_ack_only(uint16_t call_id, uint32_t ack)
{
    // K without S, and A set: 12 bytes in all, with a payload length of 0.
    return {.flags = 0x20, .version = 0x81, .call_id = call_id, .ack = ack, .payload = {}};
}

int raw_socket(int protocol, raw_ends ends)
{
    const int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (s < 0)
        return -1;
    const timeval wait{5, 0};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bool ok = setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
    if (ok && ends.bind_to != INADDR_ANY) {
        a.sin_addr.s_addr = ends.bind_to;
        ok = bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    }
    if (ok && ends.connect_to != INADDR_ANY) {
        // Only the address changes; the family stays set and the port 0.
        a.sin_addr.s_addr = ends.connect_to;
        ok = connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    }
    if (ok)
        return s;
    // close may overwrite errno, so the failed step's value is kept for the caller.
    const int why = errno;
    close(s);
    errno = why;
    return -1;
}

in_addr_t ipv4(const char *dotted)
{
    in_addr a{};
    inet_aton(dotted, &a);
    return a.s_addr;
}
