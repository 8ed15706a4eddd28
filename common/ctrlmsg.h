// SPDX-License-Identifier: GPL-2.0-or-later
// PPTP control connection constants and message layouts (RFC 2637 section 2).
// Messages are byte buffers; the offsets below say where each field lies.
// Every integer field is in network byte order, except the Echo Identifier,
// which this system treats as four opaque bytes.
#pragma once

#include <cstdint>

constexpr uint32_t PPTP_MAGIC = 0x1A2B3C4D;
constexpr uint16_t PPTP_CTRL_MESSAGE = 1;     // PPTP Message Type of control messages
constexpr uint16_t PPTP_VERSION = 0x0100;     // version 1, revision 0
constexpr int PPTP_MAX_CTRL_PCKT_SIZE = 220;  // largest Length accepted; buffer size
constexpr int PPTP_MIN_CTRL_PCKT_SIZE = 11;   // smallest Length the handler's reader accepts
constexpr int PPTP_HEADER_SIZE = 12;

// Control Message Types.
enum : uint16_t {
    START_CTRL_CONN_RQST = 1,
    START_CTRL_CONN_RPLY = 2,
    STOP_CTRL_CONN_RQST = 3,
    STOP_CTRL_CONN_RPLY = 4,
    ECHO_RQST = 5,
    ECHO_RPLY = 6,
    OUT_CALL_RQST = 7,
    OUT_CALL_RPLY = 8,
    IN_CALL_RQST = 9,
    IN_CALL_RPLY = 10,
    IN_CALL_CONN = 11,
    CALL_CLR_RQST = 12,
    CALL_DISCONN_NTFY = 13,
    WAN_ERR_NTFY = 14,
    SET_LINK_INFO = 15,
};

// ctrl_packet_header, opening every message.
namespace ctrl_packet_header {
constexpr int length = 0;        // 16 bits
constexpr int pptp_type = 2;     // 16 bits
constexpr int magic = 4;         // 32 bits
constexpr int ctrl_type = 8;     // 16 bits
constexpr int reserved0 = 10;    // 16 bits
} // namespace ctrl_packet_header

namespace start_ctrl_conn_req {
constexpr int size = 156;
}

namespace start_ctrl_conn_rply {
constexpr int size = 156;
constexpr int version = 12;        // 16
constexpr int result_code = 14;    // 8
constexpr int error_code = 15;     // 8
constexpr int framing_cap = 16;    // 32
constexpr int bearer_cap = 20;     // 32
constexpr int max_channels = 24;   // 16
constexpr int firmware_rev = 26;   // 16
constexpr int hostname = 28;       // 64
constexpr int vendor = 92;         // 64
} // namespace start_ctrl_conn_rply

namespace stop_ctrl_conn_req {
constexpr int size = 16;
constexpr int reason = 12;        // 8
constexpr int reserved1 = 13;     // 8
constexpr int reserved2 = 14;     // 16
} // namespace stop_ctrl_conn_req

namespace stop_ctrl_conn_rply {
constexpr int size = 16;
constexpr int result_code = 12;   // 8
constexpr int error_code = 13;    // 8
constexpr int reserved1 = 14;     // 16
} // namespace stop_ctrl_conn_rply

namespace echo_req {
constexpr int size = 16;
constexpr int identifier = 12;    // 4 opaque bytes
} // namespace echo_req

namespace echo_rply {
constexpr int size = 20;
constexpr int identifier = 12;    // 4 opaque bytes
constexpr int result_code = 16;   // 8
constexpr int error_code = 17;    // 8
constexpr int reserved1 = 18;     // 16
} // namespace echo_rply

namespace out_call_req {
constexpr int size = 168;
constexpr int call_id = 12;           // 16
constexpr int call_sernum = 14;       // 16
constexpr int min_bps = 16;           // 32
constexpr int max_bps = 20;           // 32
constexpr int bearer_type = 24;       // 32
constexpr int framing_type = 28;      // 32
constexpr int recv_window = 32;       // 16
constexpr int processing_delay = 34;  // 16
constexpr int phone_len = 36;         // 16
constexpr int reserved1 = 38;         // 16
constexpr int phone_num = 40;         // 64
constexpr int subaddress = 104;       // 64
} // namespace out_call_req

namespace out_call_rply {
constexpr int size = 32;
constexpr int call_id = 12;           // 16, the handler's own
constexpr int peer_call_id = 14;      // 16
constexpr int result_code = 16;       // 8
constexpr int error_code = 17;        // 8
constexpr int cause_code = 18;        // 16
constexpr int speed = 20;             // 32
constexpr int recv_window = 24;       // 16
constexpr int processing_delay = 26;  // 16
constexpr int channel_id = 28;        // 32
} // namespace out_call_rply

namespace call_clr_req {
constexpr int size = 16;
constexpr int call_id = 12;    // 16
constexpr int reserved1 = 14;  // 16
} // namespace call_clr_req

namespace call_disconnect_rply {
constexpr int size = 148;
constexpr int call_id = 12;      // 16
constexpr int result_code = 14;  // 8
constexpr int error_code = 15;   // 8
constexpr int cause_code = 16;   // 16
constexpr int reserved1 = 18;    // 16
constexpr int call_stats = 20;   // 128
} // namespace call_disconnect_rply

namespace set_link_info {
constexpr int size = 24;
constexpr int peer_call_id = 12;  // 16
constexpr int reserved1 = 14;     // 16
constexpr int send_accm = 16;     // 32
constexpr int recv_accm = 20;     // 32
} // namespace set_link_info
