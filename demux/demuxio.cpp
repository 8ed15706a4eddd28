// SPDX-License-Identifier: GPL-2.0-or-later
#include "demuxio.h"

#include <unistd.h>

// The initializer is positional, so these must stay in the member order of demux_io.
const demux_io demux_system_io = {
    ::accept4,     ::recvmsg,     ::sendmsg, ::recvmmsg, ::sendmmsg,  ::getsockopt,
    ::setsockopt, ::getpeername, ::getsockname, ::close, ::epoll_ctl,
};
