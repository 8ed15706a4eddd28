// SPDX-License-Identifier: GPL-2.0-or-later
// PPTP control messages (RFC 2637 section 2): the reader with its replies, the
// sender, the builders and the Call ID allocator.  Every field is read and
// written at its offset in network order, except the Echo Identifier, which
// travels as four opaque bytes.
#include "ctrlpacket.h"

#include "log.h"
#include "sysio.h"
#include "netbytes.h"
#include "ctrlmsg.h"
#include "randomid.h"
#include "ratelimit.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

uint16_t unique_call_id = 0xFFFF;

namespace {

int system_time_of_day(timeval *tv) { return gettimeofday(tv, nullptr); }
void *system_alloc(size_t size) { return std::malloc(size); }

} // namespace

ctrlpacket_clock_fn ctrlpacket_time_of_day = system_time_of_day;
ctrlpacket_alloc_fn ctrlpacket_alloc = system_alloc;

namespace {

// The reader's and the sender's system calls.
const sys_io *io = &system_io;

// The reader's carried-over part: the first bytes of a message whose reading
// is not finished, kept here so that any caller's buffer can complete it.
uint8_t *buffer = nullptr;
int buffered = 0;

// The Call ID allocator.  open_call_id holds the open call's ID in wire
// form, 0xFFFF when none is open; id_to_hand_out is the next one, 0 until
// seeded; allocator_used is set by the first allocation or release.
bool allocator_used = false;
uint32_t open_call_id = 0;
uint16_t id_to_hand_out = 0;

// What the client socket has not taken yet: whole messages, the first of
// them possibly begun.  The control stream stays in step because nothing is
// written while this holds bytes, except from its front.
uint8_t out_queue[CTRL_OUTPUT_QUEUE_SIZE];
int out_queued = 0;
bool out_overflowed = false;

constexpr uint16_t no_call = 0xFFFF;
constexpr uint16_t call_id_range = 128;

// With a base from the manager, IDs cycle inside the 128 that start at the
// base's multiple of 128: other handlers hold the other ranges, and the
// all-ones "no call" value is never reached.  Without a base (a handler
// started by hand), they run on through the whole space.
uint16_t next_call_id(uint16_t id)
{
    if (unique_call_id == no_call)
        return uint16_t(id + 1);
    const uint16_t first = uint16_t(unique_call_id & ~(call_id_range - 1));
    const uint16_t next = uint16_t(id + 1);
    if (next == no_call || uint16_t(next - first) >= call_id_range)
        return first;
    return next;
}

// A handler's first ID: drawn at random inside its block (the all-ones
// value left out), so that nobody outside can aim at the calls of an
// address; later IDs count on from it through the block.
uint16_t first_call_id()
{
    const uint16_t first = uint16_t(unique_call_id & ~(call_id_range - 1));
    const uint32_t width = first == uint16_t(no_call & ~(call_id_range - 1)) ? call_id_range - 1
                                                                           : call_id_range;
    const uint32_t offset = (uint32_t(uint16_t(unique_call_id - first)) + random_below(width)) %
                            width;
    return uint16_t(first + offset);
}
constexpr uint32_t standard_accm = 0xFFFFFFFF;

void free_carried()
{
    std::free(buffer);
    buffer = nullptr;
    buffered = 0;
}

int fail_fatal()
{
    log_err("CTRL: couldn't read packet header (%s)", "exit");
    return 0;
}

// Keeps the first bytes_ttl bytes of the message for the next call.  On
// failure the fatal message is written and nothing is kept.
bool carry_over(const uint8_t *ctrl_packet, int bytes_ttl)
{
    auto *block = static_cast<uint8_t *>(ctrlpacket_alloc(size_t(bytes_ttl)));
    if (!block) {
        fail_fatal();
        return false;
    }
    std::memcpy(block, ctrl_packet, size_t(bytes_ttl));
    buffer = block;
    buffered = bytes_ttl;
    return true;
}

bool retryable(int err)
{
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ERESTART;
}

// Clears a message of its layout's size and writes its header.
void put_header(uint8_t *buf, int size, uint16_t type)
{
    std::memset(buf, 0, size_t(size));
    put16(buf + ctrl_packet_header::length, uint16_t(size));
    put16(buf + ctrl_packet_header::pptp_type, PPTP_CTRL_MESSAGE);
    put32(buf + ctrl_packet_header::magic, PPTP_MAGIC);
    put16(buf + ctrl_packet_header::ctrl_type, type);
    put16(buf + ctrl_packet_header::reserved0, 0);
}

void put_call_id(uint8_t *field, uint16_t wire_id) { std::memcpy(field, &wire_id, 2); }

void build_start_ctrl_conn_rply(uint8_t *reply, int *reply_size)
{
    namespace f = start_ctrl_conn_rply;
    put_header(reply, f::size, START_CTRL_CONN_RPLY);
    put16(reply + f::version, PPTP_VERSION);
    reply[f::result_code] = 1;  // successful channel establishment
    reply[f::error_code] = 0;
    put32(reply + f::framing_cap, 0);
    put32(reply + f::bearer_cap, 0);
    put16(reply + f::max_channels, 1);
    put16(reply + f::firmware_rev, 1);
    std::memcpy(reply + f::hostname, "local", 5);
    std::memcpy(reply + f::vendor, "linux", 5);
    *reply_size = f::size;
    log_debug("CTRL: Made a START CTRL CONN RPLY packet");
}

void build_stop_ctrl_conn_rply(uint8_t *reply, int *reply_size)
{
    namespace f = stop_ctrl_conn_rply;
    put_header(reply, f::size, STOP_CTRL_CONN_RPLY);
    reply[f::result_code] = 1;  // OK
    reply[f::error_code] = 0;
    *reply_size = f::size;
    log_debug("CTRL: Made a STOP CTRL CONN RPLY packet");
}

void build_echo_rply(const uint8_t *request, uint8_t *reply, int *reply_size)
{
    namespace f = echo_rply;
    put_header(reply, f::size, ECHO_RPLY);
    std::memcpy(reply + f::identifier, request + echo_req::identifier, 4);
    reply[f::result_code] = 1;  // OK
    reply[f::error_code] = 0;
    *reply_size = f::size;
    log_debug("CTRL: Made a ECHO RPLY packet");
}

void build_out_call_rply(const uint8_t *request, uint8_t *reply, int *reply_size)
{
    namespace f = out_call_rply;
    const uint16_t call_id = alloccall();
    put_header(reply, f::size, OUT_CALL_RPLY);
    put_call_id(reply + f::call_id, call_id);
    std::memcpy(reply + f::peer_call_id, request + out_call_req::call_id, 2);
    reply[f::result_code] = 1;  // Connected
    reply[f::error_code] = 0;
    put16(reply + f::cause_code, 0);
    std::memcpy(reply + f::speed, request + out_call_req::max_bps, 4);
    std::memcpy(reply + f::recv_window, request + out_call_req::recv_window, 2);
    put16(reply + f::processing_delay, 0);
    put32(reply + f::channel_id, 0);
    log_debug("CTRL: Set parameters to %d maxbps, %d window size",
              int(get32(reply + f::speed)), int(get16(reply + f::recv_window)));
    log_debug("CTRL: Made a OUT CALL RPLY packet");
    *reply_size = f::size;
}

void build_call_disconnect(uint8_t *buf, int *length, uint16_t call_id, uint8_t result,
                           uint8_t error = 0)
{
    namespace f = call_disconnect_rply;
    put_header(buf, f::size, CALL_DISCONN_NTFY);
    put_call_id(buf + f::call_id, call_id);
    buf[f::result_code] = result;
    buf[f::error_code] = error;
    put16(buf + f::cause_code, 0);
    put16(buf + f::reserved1, 0);
    // Call Statistics: 128 zero bytes, left by put_header.
    *length = f::size;
    log_debug("CTRL: Made a CALL DISCONNECT RPLY packet");
}

void check_set_link_info(const uint8_t *msg)
{
    if (get32(msg + set_link_info::send_accm) == standard_accm &&
        get32(msg + set_link_info::recv_accm) == standard_accm)
        log_debug("CTRL: Got a SET LINK INFO packet with standard ACCMs");
    else
        LOG_RATELIMITED(LOG_ERR, "CTRL: Ignored a SET LINK INFO packet with real ACCMs!");
}

// A complete message with a good header: prepares its reply, if it has one.
int handle_message(uint16_t type, const uint8_t *msg, uint8_t *reply, int *reply_size)
{
    switch (type) {
    case START_CTRL_CONN_RQST:
        build_start_ctrl_conn_rply(reply, reply_size);
        return type;
    case STOP_CTRL_CONN_RQST:
        build_stop_ctrl_conn_rply(reply, reply_size);
        return type;
    case ECHO_RQST:
        build_echo_rply(msg, reply, reply_size);
        return type;
    case OUT_CALL_RQST:
        build_out_call_rply(msg, reply, reply_size);
        return type;
    case CALL_CLR_RQST: {
        const uint16_t call_id = freecall();
        // Reached per message in the disconnect sequence, where the call
        // is already freed and the client may clear it again and again.
        if (call_id == no_call)
            LOG_RATELIMITED(LOG_ERR, "CTRL: Could not free Call ID [call clear]!");
        build_call_disconnect(reply, reply_size, call_id, 4);  // Request
        return type;
    }
    case SET_LINK_INFO:
        check_set_link_info(msg);
        return type;
    case STOP_CTRL_CONN_RPLY:
    case ECHO_RPLY:
    case CALL_DISCONN_NTFY:
        return type;
    default:
        LOG_RATELIMITED(LOG_ERR, "CTRL: PPTP Control Message type %d not supported.", int(type));
        return -1;
    }
}

} // namespace

int read_pptp_packet(int fd, uint8_t *ctrl_packet, uint8_t *reply_packet, int *reply_size)
{
    int bytes_ttl = 0;
    if (buffered) {
        std::memcpy(ctrl_packet, buffer, size_t(buffered));
        bytes_ttl = buffered;
        free_carried();
        log_debug("CTRL: Read in previous incomplete ctrl packet");
    }

    if (bytes_ttl < 2) {
        const ssize_t n = io->read(fd, ctrl_packet + bytes_ttl, size_t(2 - bytes_ttl));
        if (n < 0 && retryable(errno)) {
            const int err = errno;
            if (bytes_ttl && !carry_over(ctrl_packet, bytes_ttl))
                return 0;
            LOG_RATELIMITED(LOG_ERR, "CTRL: Error reading ctrl packet length (bytes_ttl=%d): %s",
                            bytes_ttl, std::strerror(err));
            return -1;
        }
        if (n <= 0) {
            log_err("CTRL: EOF or bad error reading ctrl packet length.");
            return fail_fatal();
        }
        bytes_ttl += int(n);
        if (bytes_ttl < 2) {
            if (!carry_over(ctrl_packet, bytes_ttl))
                return 0;
            log_debug("CTRL: Incomplete ctrl packet length, retry later");
            return -1;
        }
    }

    // RFC 2637 gives no lower bound; 11 bytes reach the Control Message Type.
    const int length = get16(ctrl_packet + ctrl_packet_header::length);
    if (length < PPTP_MIN_CTRL_PCKT_SIZE || length > PPTP_MAX_CTRL_PCKT_SIZE) {
        log_err("CTRL: 11 < Control packet (length=%d) < PPTP_MAX_CTRL_PCKT_SIZE (%d)", length,
                PPTP_MAX_CTRL_PCKT_SIZE);
        return fail_fatal();
    }

    // Ask for no more than this message, so the next one stays in the socket.
    const ssize_t n = io->read(fd, ctrl_packet + bytes_ttl, size_t(length - bytes_ttl));
    if (n < 0 && retryable(errno)) {
        const int err = errno;
        if (!carry_over(ctrl_packet, bytes_ttl))
            return 0;
        LOG_RATELIMITED(LOG_ERR, "CTRL: Error reading ctrl packet (bytes_ttl=%d,length=%d): %s",
                        bytes_ttl, length, std::strerror(err));
        return -1;
    }
    if (n <= 0) {
        log_err("CTRL: EOF or bad error reading ctrl packet.");
        return fail_fatal();
    }
    bytes_ttl += int(n);
    if (bytes_ttl < length) {
        if (!carry_over(ctrl_packet, bytes_ttl))
            return 0;
        log_debug("CTRL: Incomplete ctrl packet, retry later");
        return -1;
    }

    // A message shorter than its layout: the fields it did not carry read as
    // zero, never as bytes left in the buffer by an earlier message.
    std::memset(ctrl_packet + length, 0, size_t(PPTP_MAX_CTRL_PCKT_SIZE - length));

    if (get32(ctrl_packet + ctrl_packet_header::magic) != PPTP_MAGIC) {
        log_err("CTRL: Bad magic cookie - lost syncronization, closing control connection.");
        return fail_fatal();
    }
    const uint16_t type = get16(ctrl_packet + ctrl_packet_header::ctrl_type);
    log_debug("CTRL: Received PPTP Control Message (type: %d)", int(type));
    return handle_message(type, ctrl_packet, reply_packet, reply_size);
}

namespace {

// One write; descriptors that are not sockets take a plain write.  A peer
// that has gone must show as a failed write, not end the process with
// SIGPIPE.
ssize_t write_some(int fd, const uint8_t *data, size_t length)
{
    ssize_t n = io->send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK)
        n = io->write(fd, data, length);
    return n;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

void queue_tail(const uint8_t *data, int length)
{
    std::memcpy(out_queue + out_queued, data, size_t(length));
    out_queued += length;
}

} // namespace

int send_pptp_packet(int fd, const uint8_t *packet, int length)
{
    if (length <= 0)
        return 0;
    if (out_queued > 0) {
        // Behind what waits: whole, or not at all.
        if (length > CTRL_OUTPUT_QUEUE_SIZE - out_queued) {
            if (!out_overflowed)
                log_err("CTRL: Client is not reading its control messages, closing");
            out_overflowed = true;
            return -1;
        }
        queue_tail(packet, length);
        ctrl_output_flush(fd);
        return length;
    }
    const ssize_t n = write_some(fd, packet, size_t(length));
    if (n < 0 && !would_block(errno)) {
        LOG_RATELIMITED(LOG_ERR, "CTRL: Couldn't write packet to client.");
        return -1;
    }
    const int sent = n > 0 ? int(n) : 0;
    // A full socket: the rest goes when the client has read.
    if (sent < length)
        queue_tail(packet + sent, length - sent);
    log_debug("CTRL: I wrote %d bytes to the client.", length);
    log_debug("CTRL: Sent packet to client");
    return length;
}

int ctrl_output_flush(int fd)
{
    while (out_queued > 0) {
        const ssize_t n = write_some(fd, out_queue, size_t(out_queued));
        if (n < 0) {
            if (would_block(errno))
                return 0;
            LOG_RATELIMITED(LOG_ERR, "CTRL: Couldn't write packet to client.");
            // The client has gone; its reader will find the end.
            out_queued = 0;
            return -1;
        }
        std::memmove(out_queue, out_queue + n, size_t(out_queued - int(n)));
        out_queued -= int(n);
    }
    return 0;
}

bool ctrl_output_pending() { return out_queued > 0; }
bool ctrl_output_overflowed() { return out_overflowed; }

void make_echo_req_packet(uint8_t *buf, int *length, int identifier)
{
    put_header(buf, echo_req::size, ECHO_RQST);
    // Host order on purpose: the loop compares the echoed bytes the same way.
    std::memcpy(buf + echo_req::identifier, &identifier, 4);
    *length = echo_req::size;
    log_debug("CTRL: Made a ECHO REQ packet");
}

void make_stop_ctrl_req(uint8_t *buf, int *length)
{
    namespace f = stop_ctrl_conn_req;
    put_header(buf, f::size, STOP_CTRL_CONN_RQST);
    buf[f::reason] = 1;  // general request to clear the control connection
    buf[f::reserved1] = 0;
    put16(buf + f::reserved2, 0);
    *length = f::size;
    log_debug("CTRL: Made a STOP CTRL REQ packet");
}

void make_call_disconnect(uint8_t *buf, int *length, uint8_t result, uint8_t error)
{
    const uint16_t call_id = freecall();
    if (call_id == no_call)
        log_err("CTRL: Could not free Call ID [admin shutdown]!");
    build_call_disconnect(buf, length, call_id, result, error);
}

void make_call_disconnect_for(uint8_t *buf, int *length, uint16_t call_id, uint8_t result,
                              uint8_t error)
{
    build_call_disconnect(buf, length, call_id, result, error);
}

void refuse_out_call_rply(uint8_t *reply, uint8_t result, uint8_t error)
{
    reply[out_call_rply::result_code] = result;
    reply[out_call_rply::error_code] = error;
    freecall();
}

uint16_t alloccall()
{
    if (id_to_hand_out == 0) {
        if (unique_call_id != 0xFFFF) {
            id_to_hand_out = first_call_id();
        } else {
            // The low 12 bits of the seconds and bits 16-19 of the microseconds.
            timeval tv{};
            if (ctrlpacket_time_of_day(&tv) == 0)
                id_to_hand_out = uint16_t(uint64_t(tv.tv_sec) * 16 + uint64_t(tv.tv_usec) / 65536);
        }
    }
    if (!allocator_used)
        allocator_used = true;
    else if (open_call_id != no_call)
        LOG_RATELIMITED(LOG_ERR, "CTRL: Asked to allocate call id when call open, not handled well");

    const uint16_t new_id = id_to_hand_out;
    id_to_hand_out = next_call_id(new_id);
    open_call_id = htons(new_id);
    if (new_id == no_call) {
        // Reached once per Outgoing-Call-Request while the range is spent.
        LOG_RATELIMITED(LOG_ERR, "CTRL: No free Call IDs!");
        return 0;
    }
    return htons(new_id);
}

uint16_t freecall()
{
    if (allocator_used && open_call_id != no_call) {
        const auto released = uint16_t(open_call_id);
        open_call_id = no_call;
        return released;
    }
    allocator_used = true;
    LOG_RATELIMITED(LOG_ERR, "CTRL: Asked to free call when no call open, not handled well");
    open_call_id = no_call;
    return no_call;
}

void ctrlpacket_reset_for_test()
{
    free_carried();
    allocator_used = false;
    open_call_id = 0;
    id_to_hand_out = 0;
    unique_call_id = 0xFFFF;
    out_queued = 0;
    out_overflowed = false;
}

int ctrlpacket_buffered_for_test() { return buffered; }

void ctrlpacket_set_io_for_test(const sys_io *calls) { io = calls ? calls : &system_io; }
