// SPDX-License-Identifier: GPL-2.0-or-later
// What a handler and vantidemux say to each other on the demultiplexer's
// socket (AF_UNIX, SOCK_SEQPACKET, in a directory only root may enter).
//
// A handler connects and sends one registration: the call's own Call ID and,
// as SCM_RIGHTS, its control connection.  The demultiplexer takes the
// client's address from that TCP socket (never from the handler's word),
// closes its copy, and answers with one reply; on acceptance the reply
// carries, as SCM_RIGHTS, the socket the handler sends its GRE packets on (a
// raw GRE socket that queues nothing).  From then on every message on the
// connection is one GRE packet of the call, its IP header in front, as a raw
// socket would give it.  The end of the connection is the end of the
// registration, either way.
//
// A busy call may receive on a raw GRE socket of its own instead.  Having
// opened that socket, the handler sends demux_request demux_go_own; the
// demultiplexer either refuses (every place taken) or leaves the call out of
// its socket's filter, forwards what it still holds of the call, and then no
// more.  Either way it answers with a demux_marker in the stream of packets:
// after demux_marked_own nothing more of the call comes on the connection.
// To come back the handler sends demux_give_back; the demultiplexer takes the
// call into its filter again and answers demux_marked_back, and the call's
// packets follow that marker.  A marker (8 bytes, its first byte no IPv4
// version) is never a packet.  The connection stays open all the while: its
// end gives the place back too.
#pragma once

#include <cstdint>
#include <cstdlib>

// The socket's path when $VANTID_DEMUX_SOCKET does not name another.
#ifndef VANTID_DEMUX_SOCKET
#define VANTID_DEMUX_SOCKET "/run/vantid/demux/gre.sock"
#endif

constexpr uint32_t DEMUX_MAGIC = 0x56444d31; // "VDM1"

struct demux_registration {
    uint32_t magic;
    uint16_t call_id; // the call's own Call ID, wire form
    uint16_t reserved;
};

enum demux_result : uint32_t {
    demux_accepted = 0,
    demux_malformed = 1,    // not one registration with one descriptor
    demux_not_allowed = 2,  // the peer is not a process of the demultiplexer's user
    demux_not_a_call = 3,   // the descriptor is no connected IPv4 TCP socket
    demux_taken = 4,        // another handler holds this client's Call ID
    demux_full = 5,         // every place is taken
};

struct demux_reply {
    uint32_t magic;
    uint32_t result; // a demux_result
};

enum demux_op : uint32_t {
    demux_go_own = 1,    // the call has opened its own socket and asks for a place
    demux_give_back = 2, // the call gives its place back
};

struct demux_request {
    uint32_t magic; // DEMUX_MAGIC
    uint32_t op;    // a demux_op
};

constexpr uint32_t DEMUX_MARK_MAGIC = 0x56444d4d; // "VDMM"

enum demux_mark : uint32_t {
    demux_marked_own = 1,     // from here on the call's packets come on its own socket
    demux_marked_refused = 2, // no place: the call stays here
    demux_marked_back = 3,    // from here on the call's packets come here again
    demux_marked_never = 4,   // no places at all here: the call need not ask again
};

struct demux_marker {
    uint32_t magic; // DEMUX_MARK_MAGIC
    uint32_t mark;  // a demux_mark
};

// How long a handler waits for the reply before it receives on a socket of
// its own.
constexpr int DEMUX_REPLY_WAIT_MS = 500;

// The path of the socket: $VANTID_DEMUX_SOCKET, else the default.
inline const char *demux_socket_path()
{
    const char *p = std::getenv("VANTID_DEMUX_SOCKET");
    return p && *p ? p : VANTID_DEMUX_SOCKET;
}
