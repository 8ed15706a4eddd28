// SPDX-License-Identifier: GPL-2.0-or-later
// Enhanced GRE packets (RFC 2637 4.1) as a client sends them, and the raw
// sockets that send and receive them, for the tests of the GRE code.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <vector>

// The fields in host order, in the order they stand on the wire.  Left as
// they are they make a data packet numbered 0 that carries the first bytes
// of an LCP frame; set by name the fields a test is about:
//   gre_packet({.version = 0x81, .call_id = 0x1234, .seq = 7, .ack = 6})
struct gre_fields {
    uint8_t flags = 0x30;       // K and S
    uint8_t version = 0x01;     // A clear, version 1
    uint16_t protocol = 0x880B; // PPP
    int payload_length = -1;    // the Key's high half; -1: the bytes of payload written
    uint16_t call_id = 0;       // the Key's low half
    uint32_t seq = 0;           // written when S is set
    uint32_t ack = 0;           // written when A is set
    std::vector<uint8_t> payload = {0xFF, 0x03, 0xC0, 0x21}; // written when S is set
};

// The packet's bytes, field by field in network order.
std::vector<uint8_t> gre_packet(const gre_fields &f);

// The common cases: the call's data packet numbered seq, and an
// acknowledgement alone.
gre_fields gre_data(uint16_t call_id, uint32_t seq,
                    std::vector<uint8_t> payload = {0xFF, 0x03, 0xC0, 0x21});
gre_fields gre_ack_only(uint16_t call_id, uint32_t ack);
inline std::vector<uint8_t> gre_data_packet(uint16_t call_id, uint32_t seq = 0)
{
    return gre_packet(gre_data(call_id, seq));
}

// Where a raw socket is bound and connected, in network order; INADDR_ANY
// leaves it unbound or unconnected.
struct raw_ends {
    in_addr_t bind_to = INADDR_ANY;
    in_addr_t connect_to = INADDR_ANY;
};

// A raw IPv4 socket of the protocol (IPPROTO_GRE, IPPROTO_ICMP), close-on-exec,
// whose reads give up after 5 s so that a packet that never comes fails the
// test instead of stalling it.  -1 with errno set when any step fails.
int raw_socket(int protocol, raw_ends ends = {});

// A dotted-quad address in network order.
in_addr_t ipv4(const char *dotted);
