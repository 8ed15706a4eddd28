// SPDX-License-Identifier: GPL-2.0-or-later
#include "pppdnotify.h"

#include "log.h"
#include "pppdmsg.h"
#include "ratelimit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Enough for every message one call's pppd sends; more in one pass wait
// for the next (a pppd is trusted, but not to make the loop spin).
constexpr int READS_PER_PASS = 8;

int handler_end = -1;
int pppd_end = -1;
// These outlive pppdnotify_close: the next pppdnotify_open clears them, so what pppd said can
// still be read once the sockets are closed.
pppd_facts facts;

// The bound: its settings, the current call's start, and the calls started
// since one last authenticated.
int64_t wait_ms_setting = AUTH_WAIT_MS;
int tries_setting = AUTH_TRIES;
bool call_running = false;
int64_t call_started_ms = 0;
int tries = 0;

// Takes the variable itself and sets it to -1, so a second call cannot close a descriptor number
// that has since been reused.
void close_fd(int &fd)
{
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

// A name as the summary line and vantistat show it: printable ASCII, any
// other byte as '?', cut to the field.
void copy_name(char *dst, size_t size, const uint8_t *src, size_t len)
{
    // size must be at least 1, as the last byte is kept for the terminator: a name of 255 bytes
    // leaves 63 in user.
    const size_t n = std::min(len, size - 1);
    for (size_t i = 0; i < n; ++i)
        dst[i] = src[i] >= 0x20 && src[i] < 0x7F ? char(src[i]) : '?';
    dst[n] = '\0';
}

uint32_t take_addr(const uint8_t *p)
{
    uint32_t a;
    std::memcpy(&a, p, sizeof a); // network order, kept as it is
    return a;
}

} // namespace

// Each kind's length is checked before the first write to f, which is what leaves f untouched on a
// false return.
bool pppd_message_apply(const uint8_t *msg, size_t len, pppd_facts &f)
{
    if (len < 1)
        return false;
    switch (msg[0]) {
    case PPPD_MSG_AUTH_UP:
        // Kind, name length, name: a 5-byte name needs exactly 7 bytes, and trailing bytes are
        // refused as well.
        if (len < 2 || len != 2 + size_t(msg[1]))
            return false;
        f.authenticated = true;
        f.refused = false;
        copy_name(f.user, sizeof f.user, msg + 2, msg[1]);
        return true;
    case PPPD_MSG_AUTH_FAILED:
        if (len != 1)
            return false;
        // A refusal after a success is well formed but changes nothing.
        if (!f.authenticated)
            f.refused = true;
        return true;
    case PPPD_MSG_IP_UP:
        // The name length sits at byte 9, after the kind and two 4-byte addresses, so len is
        // tested before it is read. "ppp0" makes 14 bytes.
        if (len < 10 || msg[9] > PPPD_MSG_IFNAME_MAX || len != 10 + size_t(msg[9]))
            return false;
        f.ip_up = true;
        f.tunnel_local = take_addr(msg + 1);
        f.tunnel_remote = take_addr(msg + 5);
        copy_name(f.ifname, sizeof f.ifname, msg + 10, msg[9]);
        return true;
    case PPPD_MSG_IP_DOWN:
        if (len != 1)
            return false;
        f.ip_up = false;
        f.tunnel_local = f.tunnel_remote = 0;
        return true;
    default:
        return false;
    }
}

int pppdnotify_open()
{
    pppdnotify_close();
    // Cleared before the socket pair can fail; otherwise an earlier call's authentication would
    // count as this call's.
    facts = {};
    int sv[2];
    // Datagrams keep message boundaries, so one recv yields one message and the exact length
    // checks work. Both ends close on exec; run_child lifts that for pppd's end alone.
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0) {
        LOG_RATELIMITED(LOG_WARNING, "CTRL: no socket pair for pppd's plugin: %s",
                        std::strerror(errno));
        return -1;
    }
    handler_end = sv[0];
    pppd_end = sv[1];
    return pppd_end;
}

int pppdnotify_child_fd() { return pppd_end; }

// From here pppdnotify_child_fd gives -1 in the handler; the forked child still has its own copy
// to name in pppd's arguments.
void pppdnotify_forked() { close_fd(pppd_end); }

int pppdnotify_fd() { return handler_end; }

void pppdnotify_read()
{
    uint8_t msg[PPPD_MSG_MAX + 1]; // one byte more shows an overlong message
    for (int i = 0; i < READS_PER_PASS && handler_end != -1; ++i) {
        const ssize_t n = recv(handler_end, msg, sizeof msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            log_warn("CTRL: reading pppd's plugin failed, no longer heard: %s",
                     std::strerror(errno));
            close_fd(handler_end);
            return;
        }
        if (!pppd_message_apply(msg, size_t(n), facts)) {
            LOG_RATELIMITED(LOG_WARNING, "CTRL: Discarding a malformed message from pppd's plugin");
            continue;
        }
        if (authbound_passed())
            tries = 0;
        if (msg[0] == PPPD_MSG_AUTH_UP)
            log_info("CTRL: Peer authenticated as %s", facts.user);
        else if (msg[0] == PPPD_MSG_AUTH_FAILED) {
            log_info("CTRL: pppd refused the peer's authentication");
        }
    }
}

void pppdnotify_close()
{
    close_fd(handler_end);
    close_fd(pppd_end);
}

const pppd_facts &pppdnotify_facts() { return facts; }

namespace {

// A whole decimal number in [low, high], or -1.
long bounded_number(const char *text, long low, long high)
{
    if (text == nullptr)
        return -1;
    char *end = nullptr;
    // strtol reports overflow only through errno and never clears it, so an old value would refuse
    // a good number.
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && n >= low && n <= high ? n : -1;
}

} // namespace

// A null argument leaves its setting alone, while a refused one puts the default back: a wait of
// "4" gives 30000 ms and false.
bool authbound_configure(const char *wait_seconds, const char *tries)
{
    bool ok = true;
    if (wait_seconds) {
        const long n = bounded_number(wait_seconds, 5, 3600);
        ok = n >= 0;
        wait_ms_setting = n >= 0 ? n * 1000 : AUTH_WAIT_MS;
    }
    if (tries) {
        const long n = bounded_number(tries, 1, 100);
        ok = ok && n >= 0;
        tries_setting = n >= 0 ? int(n) : AUTH_TRIES;
    }
    return ok;
}

int64_t authbound_wait_ms() { return wait_ms_setting; }
int authbound_tries() { return tries_setting; }

// Relies on pppdnotify_open having cleared the facts for this call, or it would count as passed at
// once.
void authbound_call_started(int64_t now_ms)
{
    call_running = true;
    call_started_ms = now_ms;
    ++tries;
}

bool authbound_passed() { return facts.authenticated || facts.ip_up; }

bool authbound_overdue(int64_t now_ms)
{
    return call_running && !authbound_passed() && now_ms - call_started_ms >= wait_ms_setting;
}

int64_t authbound_clamp_wait(int64_t now_ms, int64_t wait_ms)
{
    if (!call_running || authbound_passed())
        return wait_ms;
    // Started at 1000 with a wait of 30000, at 25000 a wait_ms of 10000 becomes 6000; past the
    // bound it becomes 0. wait_ms must not be negative, since std::clamp needs its bounds in
    // order.
    return std::clamp<int64_t>(call_started_ms + wait_ms_setting - now_ms, 0, wait_ms);
}

// Already true while the last allowed call is still running and has not passed.
bool authbound_tries_spent() { return tries >= tries_setting && !authbound_passed(); }

void pppdnotify_reset_for_test()
{
    pppdnotify_close();
    facts = {};
    call_running = false;
    call_started_ms = 0;
    tries = 0;
}

void authbound_reset_settings()
{
    wait_ms_setting = AUTH_WAIT_MS;
    tries_setting = AUTH_TRIES;
}
