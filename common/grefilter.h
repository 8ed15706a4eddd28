// SPDX-License-Identifier: GPL-2.0-or-later
// Kernel socket filters for raw GRE sockets.  The call's own: only Enhanced GRE
// (RFC 2637 section 4.1: version 1, protocol 0x880B) from the client carrying
// the call's own Call ID is queued, so packets of other calls from the same
// address (users behind one NAT) never wake this handler.  User space still checks every
// header it is given.
#pragma once

#include <cstdint>

// Attaches the filter to fd: the call's own Call ID (wire form, as kept in
// call_id_pair) from the client's address (wire form) only, so that nothing
// of another address is queued even before the socket is connected.  False
// when the kernel refused it: that is logged once per process, and the
// socket stays usable without it.
bool gre_filter_attach(int fd, uint16_t own_call_id, uint32_t client);
// A call the demultiplexer's socket leaves out: its client's address and its
// own Call ID, both in wire form.
struct gre_call {
    uint32_t client;
    uint16_t call_id;
};
// Most calls one demultiplexer program leaves out.
constexpr int GRE_FILTER_MAX_EXCLUDED = 256;
// The demultiplexer receives on `buckets` raw sockets (1 to
// GRE_FILTER_MAX_BUCKETS), each taking the Enhanced GRE of the source
// addresses of its bucket (gre_filter_bucket of the address): a packet
// reaches exactly one of them, and a flood from one address fills only its
// bucket's queue.
constexpr int GRE_FILTER_MAX_BUCKETS = 16;
// Room for the longest demultiplexer program.
constexpr int GRE_FILTER_DEMUX_MAX_LEN = 9 + 5 * GRE_FILTER_MAX_EXCLUDED + 12 + 1;
// The bucket of a source address (wire form): what the program computes.
int gre_filter_bucket(uint32_t source, int buckets);
// The key of the buckets' hash, for the programs built from now on (0 until
// set; the demultiplexer draws one at random at its start, before its first
// program).
void gre_filter_set_bucket_key(uint32_t key);
// The program of one of the demultiplexer's receiving sockets into code
// (room for cap instructions): Enhanced GRE from the source addresses of
// bucket (0 <= bucket < buckets) of every call except the n excluded ones
// (the calls that receive on sockets of their own); its length, or 0 when an
// argument or cap is out of bounds.  This one function builds every program
// the demultiplexer attaches.
int gre_filter_demux_program(int bucket, int buckets, const gre_call *excluded, int n,
                             struct sock_filter *code, int cap);
// A filter that queues nothing, locked so that no holder of the descriptor
// can take it off: for a socket that only sends.  False when refused.
bool gre_filter_drop_all_locked(int fd);

// Test support: forget that the refusal was logged.
void gre_filter_reset_for_test();
