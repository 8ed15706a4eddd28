// SPDX-License-Identifier: GPL-2.0-or-later
// The handler's side of the PPTP control connection: the message reader with
// its prepared replies, the sender, the builders of the messages the handler
// originates, and the Call ID allocator.
//
// Call IDs are kept in wire form: a uint16_t whose two bytes in memory are the
// field's bytes as they travel (network byte order).
#pragma once

#include "sysio.h"

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

// Call ID base from the manager; 0xFFFF when none was passed.
extern uint16_t unique_call_id;

// Reads at most one control message from fd into ctrl_packet (220 bytes) and
// prepares its reply in reply_packet/reply_size.  0: fatal; -1: nothing to act
// on; otherwise the Control Message Type.
int read_pptp_packet(int fd, uint8_t *ctrl_packet, uint8_t *reply_packet, int *reply_size);

// Sends the whole message, now or, when the socket is full, from the output
// queue as the client reads: never part of one message followed by another.
// The length, or -1 when the write failed or the queue has no room (the
// client is not reading; ctrl_output_overflowed then holds).
int send_pptp_packet(int fd, const uint8_t *packet, int length);

// Bound on what waits for the client to read: some 20 of the largest
// messages.
constexpr int CTRL_OUTPUT_QUEUE_SIZE = 4096;
bool ctrl_output_pending();
// Writes from the queue what the socket takes; -1 when the client has gone
// (the queue is then emptied).
int ctrl_output_flush(int fd);
// A message did not fit behind the queue: the connection must end.
bool ctrl_output_overflowed();

void make_echo_req_packet(uint8_t *buf, int *length, int identifier);
void make_stop_ctrl_req(uint8_t *buf, int *length);
// Result codes of a Call-Disconnect-Notify (RFC 2637 section 2.13), and the
// General Error codes the handler uses with it and with an Outgoing-Call-Reply.
constexpr uint8_t CDN_LOST_CARRIER = 1;
constexpr uint8_t CDN_GENERAL_ERROR = 2;
constexpr uint8_t CDN_ADMIN_SHUTDOWN = 3;
constexpr uint8_t OCRP_GENERAL_ERROR = 2;
constexpr uint8_t PPTP_ERR_NO_RESOURCE = 4;
constexpr uint8_t PPTP_ERR_PAC_ERROR = 6;

// A Call-Disconnect-Notify for the open call, whose Call ID is released.
void make_call_disconnect(uint8_t *buf, int *length, uint8_t result, uint8_t error);
// The same for a call that is being replaced: its own Call ID in wire form
// is given, since the allocator already holds its successor's.
void make_call_disconnect_for(uint8_t *buf, int *length, uint16_t call_id, uint8_t result,
                              uint8_t error);
// Turns a prepared Outgoing-Call-Reply into a refusal with these codes and
// releases its Call ID.
void refuse_out_call_rply(uint8_t *reply, uint8_t result, uint8_t error);

// The new Call ID in wire form, 0 when none is free.
uint16_t alloccall();
// The released Call ID in wire form, 0xFFFF when no call was open.
uint16_t freecall();

// Seams for tests.  The clock that seeds the allocator when no Call ID base
// was passed (0 on success, like gettimeofday), and the allocator of the
// reader's carried-over block (nullptr means no memory; the block is
// released with free).
using ctrlpacket_clock_fn = int (*)(timeval *tv);
extern ctrlpacket_clock_fn ctrlpacket_time_of_day;
using ctrlpacket_alloc_fn = void *(*)(size_t size);
extern ctrlpacket_alloc_fn ctrlpacket_alloc;

// Frees a carried-over part and puts the reader, the allocator and
// unique_call_id back to their start values.
void ctrlpacket_reset_for_test();
// The number of bytes the reader carries over to its next call.
int ctrlpacket_buffered_for_test();
// The system calls of the reader and the sender; nullptr restores the C
// library's.  ctrlpacket_reset_for_test leaves them as they are.
void ctrlpacket_set_io_for_test(const sys_io *io);
