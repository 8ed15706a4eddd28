// SPDX-License-Identifier: GPL-2.0-or-later
// Connections that the accept loop has accepted but not yet handed to a
// handler: each waits for its first bytes as one more descriptor in the
// loop's select, with a deadline of its own, so that a silent client holds
// up nobody else.  A connection whose first 12 bytes pass the screen waits
// here, unwatched, until the loop has a place (a slot, or room under the
// handler limit) for it.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/select.h>

// Bounds on connections held here: in total, and from one source address
// (room for many clients behind one NAT, not for one scanner to take all).
constexpr int FIRST_PACKET_MAX_WAITING = 256;
constexpr int FIRST_PACKET_MAX_PER_SOURCE = 32;

// Takes over an accepted connection; its first packet is due within
// timeout_s seconds (none at all when timeout_s is 0 or less: its bytes must
// be there by the next pass).  A source over its bound is refused at once;
// when the table is full the connection that has waited longest for its
// first bytes makes room.
void waiting_add(int fd, in_addr source, int timeout_s);

// Adds the connections still waiting for their first bytes to the set.
void waiting_watch(fd_set &readable, int &maxfd);

// Milliseconds until the earliest deadline; -1 when nothing waits.
int64_t waiting_timeout_ms();

// Screens every connection the set shows readable: rejected ones are closed,
// passed ones wait for a place.  Then drops those whose deadline has passed
// ("MGR: dropped slow initial connection").
void waiting_screen(const fd_set &readable);

// The longest-waiting screened connection, now the caller's; false when none.
bool waiting_take_screened(int &fd, in_addr &source);

// Every connection held here, screened or not.
int waiting_count();

// Closes every descriptor held here without a word (a handler child before
// its exec, or the loop's end).
void waiting_close_all();

// The first-packet screen of 12 peeked bytes, logging its verdict: true when
// they open a Start-Control-Connection-Request.
bool screen_header(const uint8_t *header, long got);
