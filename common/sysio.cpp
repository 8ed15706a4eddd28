// SPDX-License-Identifier: GPL-2.0-or-later
#include "sysio.h"

#include <sys/ioctl.h>
#include <unistd.h>

// Initialized by position, so the order must match sys_io's fields.
const sys_io system_io = {
    ::read, ::write, ::readv, ::writev, ::recv, ::send, ::recvmmsg, ::sendmmsg, ::ioctl,
};
