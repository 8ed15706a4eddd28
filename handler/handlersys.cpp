// SPDX-License-Identifier: GPL-2.0-or-later
#include "handlersys.h"

#include "compat.h"
#include "monoclock.h"
#include "pppdlaunch.h"

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void system_exit(int status) { std::exit(status); }

const handler_sys *calls = &system_handler_sys;

} // namespace

const handler_sys system_handler_sys = {
    ::select, monotonic_ms, sigpipe_read, ::close, spawn_pppd,
    ::waitpid, ::nanosleep, ::kill, system_exit,
};

const handler_sys &hsys() { return *calls; }

void handler_sys_set_for_test(const handler_sys *table)
{
    calls = table ? table : &system_handler_sys;
}

void vantilink_end(int status)
{
    calls->exit(status);
    std::abort(); // only a replacement of exit that returns gets here
}
