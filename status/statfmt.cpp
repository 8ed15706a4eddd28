// SPDX-License-Identifier: GPL-2.0-or-later
#include "statfmt.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {

// Three significant figures for value in [1, 1000+): "1.23", "12.3", "123".
std::string three_figures(double v, const char *unit)
{
    char text[32];
    const char *form = v < 9.995 ? "%.2f %s" : v < 99.95 ? "%.1f %s" : "%.0f %s";
    std::snprintf(text, sizeof text, form, v, unit);
    return text;
}

// Length of the valid UTF-8 sequence at p (left bytes available), 0 when
// none starts there (overlong forms, surrogates and values past U+10FFFF
// are not valid).
size_t utf8_sequence(const unsigned char *p, size_t left)
{
    const unsigned c = p[0];
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned min, v;
    if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, v = c & 0x07;
    } else {
        return 0;
    }
    if (left < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        v = v << 6 | (p[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

std::string fixed_text(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

std::string address_text(uint32_t network_order)
{
    in_addr a{};
    a.s_addr = network_order;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::string duration_text(int64_t ms)
{
    const int64_t s = ms < 0 ? 0 : ms / 1000;
    char text[40];
    if (s < 86400)
        std::snprintf(text, sizeof text, "%d:%02d:%02d", int(s / 3600), int(s / 60 % 60),
                      int(s % 60));
    else
        std::snprintf(text, sizeof text, "%lldd%02d:%02d:%02d", (long long)(s / 86400),
                      int(s / 3600 % 24), int(s / 60 % 60), int(s % 60));
    return text;
}

std::string bytes_text(uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = double(bytes) / 1024;
    size_t u = 0;
    while (v >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024;
        ++u;
    }
    return three_figures(v, units[u]);
}

std::string rate_text(double bytes_per_s)
{
    double v = bytes_per_s > 0 ? bytes_per_s * 8 : 0;
    if (v < 999.5) {
        char text[16];
        std::snprintf(text, sizeof text, "%.0f b/s", v);
        return text;
    }
    static const char *const units[] = {"kb/s", "Mb/s", "Gb/s", "Tb/s", "Pb/s", "Eb/s", "Zb/s", "Yb/s"};
    v /= 1000;
    size_t u = 0;
    while (v >= 999.5 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1000;
        ++u;
    }
    return three_figures(v, units[u]);
}

std::string terminal_text(const std::string &s, size_t max)
{
    std::string out;
    for (const unsigned char c : s)
        out += c > 0x20 && c < 0x7F ? char(c) : '?';
    if (max && out.size() > max) {
        out.resize(max - 1);
        out += '~';
    }
    return out;
}

std::string utf8_clean(const std::string &s, size_t max_bytes)
{
    static const char replacement[] = "\xEF\xBF\xBD";
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence(p + i, s.size() - i);
        const size_t take = n ? n : 3;
        if (out.size() + take > max_bytes)
            break;
        if (n)
            out.append(s, i, n);
        else
            out += replacement;
        i += n ? n : 1;
    }
    return out;
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (const unsigned char c : utf8_clean(s, s.size() * 3)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string prom_label(const std::string &s)
{
    std::string out;
    for (const char c : utf8_clean(s, PROM_LABEL_MAX)) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string user_column(const session_info &s, size_t width)
{
    const std::string user = fixed_text(s.user, sizeof s.user);
    if (!s.has_call)
        return "(no call)";
    if (s.auth_state == SESSION_AUTH_FAILED)
        return "(auth failed)";
    if (!user.empty())
        return terminal_text(user, width);
    return s.auth_state == SESSION_AUTH_OK ? "(no name)" : "(authenticating)";
}

const char *auth_text(uint32_t state)
{
    switch (state) {
    case SESSION_AUTH_NONE:
        return "none";
    case SESSION_AUTH_OK:
        return "ok";
    case SESSION_AUTH_FAILED:
        return "failed";
    }
    return "unknown";
}
