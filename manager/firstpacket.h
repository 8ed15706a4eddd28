// SPDX-License-Identifier: GPL-2.0-or-later
// Connections that the accept loop has accepted but not yet handed to a
// handler: each waits for its first message as one more descriptor in the
// loop's select, with a deadline of its own, so that a silent or trickling
// client holds up nobody else.  A connection whose whole first message (the
// Start-Control-Connection-Request, as long as its header says) has come
// and passed the screen waits here, unwatched, until the loop has a place
// (a slot, or room under the handler limit) for it.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/select.h>

// Connections held here in total.
constexpr int FIRST_PACKET_MAX_WAITING = 256;

// The most connections held here from one source address (screened or
// not); the same number bounds the live handlers of one address.
void waiting_set_source_limit(int limit);
int waiting_source_limit();

// Takes over an accepted connection; its whole first message is due within
// timeout_s seconds (at once when timeout_s is 0 or less: it must be there
// by the next pass).  churning marks a source that opens connections fast,
// for the handler it gets.  A source at its bound gives up its own oldest
// connection (one still waiting for its message first); a full table gives
// up the oldest connection of the source that holds the most.
void waiting_add(int fd, in_addr source, int timeout_s, bool churning);

// Adds the connections still waiting for their first message to the set.
void waiting_watch(fd_set &readable, int &maxfd);

// Milliseconds until the earliest deadline; -1 when nothing waits.
int64_t waiting_timeout_ms();

// Screens every connection the set shows readable: rejected ones are closed,
// passed ones wait for a place.  Then drops those whose deadline has passed
// ("MGR: dropped slow initial connection").
void waiting_screen(const fd_set &readable);

struct screened_conn {
    int fd;
    in_addr source;
    bool churning;
};

// The next screened connection, now the caller's: sources take turns (in
// the order of their addresses, from the one after the source served last),
// the oldest of a source first, and only sources for which may_launch says
// yes.  false when there is none.
bool waiting_take_screened(screened_conn &out, bool (*may_launch)(in_addr source));

// Every connection held here, screened or not.
int waiting_count();

// Closes every descriptor held here without a word (a handler child before
// its exec, or the loop's end).
void waiting_close_all();

// The first-packet screen of 12 peeked bytes, logging its verdict: true when
// they open a Start-Control-Connection-Request.
bool screen_header(const uint8_t *header, long got);
