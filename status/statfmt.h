// SPDX-License-Identifier: GPL-2.0-or-later
// vantistat's pieces of text: figures in human units, and names made safe
// for a terminal, for JSON and for the Prometheus text format.  The text
// fields of an entry come from the handler and, through pppd, from the
// client (the user name it gave): none is taken on trust.
#pragma once

#include "sessionstat.h"

#include <cstddef>
#include <cstdint>
#include <string>

// A text field of an entry, cut at its size.
std::string fixed_text(const char *field, size_t size);
// Dotted quad of an address in network order.
std::string address_text(uint32_t network_order);
// "0:05:09", "12:00:00", "3d04:05:06" (days once there is one).
std::string duration_text(int64_t ms);
// Bytes in binary units: "512 B", "1.50 KiB", "12.3 MiB", "400 GiB".
std::string bytes_text(uint64_t bytes);
// A rate given in bytes per second, shown in bits per second with decimal
// units: "0 b/s", "800 b/s", "1.20 kb/s", "34.5 Mb/s".
std::string rate_text(double bytes_per_s);
// For a table: visible ASCII kept, every other byte (space, control,
// escape, non-ASCII) shown as '?', and longer than max cut to max with '~'
// as its last character.
std::string terminal_text(const std::string &s, size_t max);
// Valid UTF-8 of at most max_bytes: each byte that starts no valid sequence
// becomes U+FFFD (when it still fits), and the text is cut between
// characters.
std::string utf8_clean(const std::string &s, size_t max_bytes);
// A JSON string literal (quotes included) of utf8_clean(s).
std::string json_string(const std::string &s);
// A Prometheus label value (without its quotes) of the first
// PROM_LABEL_MAX bytes of utf8_clean(s): backslash, quote and newline
// escaped as the text format asks.
constexpr size_t PROM_LABEL_MAX = 64;
std::string prom_label(const std::string &s);

// The session's user for the table: the name pppd gave, or what stands in
// for it: "(no call)", "(authenticating)", "(auth failed)", "(no name)".
// At most width characters.
std::string user_column(const session_info &s, size_t width);
// The name of an entry's auth_state: "none", "ok", "failed", "unknown".
const char *auth_text(uint32_t state);
