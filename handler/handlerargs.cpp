// SPDX-License-Identifier: GPL-2.0-or-later
#include "handlerargs.h"

#include "ctrlpacket.h"
#include "log.h"
#include "pppdnotify.h"

#include <cstdio>
#include <cstdlib>

namespace {

// A walk over the argument vector: an entry beyond its end reads as absent.
struct arg_cursor {
    int argc;
    char **argv;
    int next;
    bool short_vector;
};

const char *take_entry(arg_cursor &c)
{
    if (c.next >= c.argc || c.argv[c.next] == nullptr) {
        c.short_vector = true;
        return nullptr;
    }
    return c.argv[c.next++];
}

// A flag is set when its leading number is not zero; absent means clear.
int take_flag(arg_cursor &c)
{
    const char *s = take_entry(c);
    return s && std::strtol(s, nullptr, 10) != 0;
}

// The text after a set flag, cut to its storage; empty when the flag is clear.
void take_text_if(int flag, arg_cursor &c, char *dst, size_t size)
{
    const char *s = flag ? take_entry(c) : nullptr;
    std::snprintf(dst, size, "%s", s ? s : "");
}

// The last three entries stand only if the vector reaches that far.
const char *take_trailing(arg_cursor &c)
{
    return c.next < c.argc && c.argv[c.next] ? c.argv[c.next++] : nullptr;
}

} // namespace

bool read_handler_args(int argc, char **argv, handler_settings &s)
{
    arg_cursor c{argc, argv, 1, false};
    s.debug = take_flag(c);
    s.noipparam = take_flag(c);
    take_text_if(take_flag(c), c, s.pppdxfig, sizeof s.pppdxfig);
    take_text_if(take_flag(c), c, s.speed, sizeof s.speed);
    take_text_if(take_flag(c), c, s.local_address, sizeof s.local_address);
    take_text_if(take_flag(c), c, s.remote_address, sizeof s.remote_address);
    if (c.short_vector)
        return false;
    if (const char *e = take_trailing(c))
        unique_call_id = uint16_t(std::strtol(e, nullptr, 10));
    if (const char *e = take_trailing(c))
        s.ppp_binary = e;
    if (const char *e = take_trailing(c))
        s.pptp_logwtmp = std::strtol(e, nullptr, 10) != 0;
    const char *auth_wait = take_trailing(c);
    const char *auth_tries = auth_wait ? take_trailing(c) : nullptr;
    if (!authbound_configure(auth_wait, auth_tries))
        log_warn("CTRL: authentication bound out of range (wait \"%s\", tries \"%s\"), "
                 "its default taken", auth_wait, auth_tries ? auth_tries : "");
    return true;
}

void reset_handler_args(handler_settings &s)
{
    s = handler_settings{};
    unique_call_id = 0xFFFF;
    authbound_reset_settings();
}
