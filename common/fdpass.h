// SPDX-License-Identifier: GPL-2.0-or-later
// Descriptors passed over a unix socket (SCM_RIGHTS).
#pragma once

#include <cstddef>
#include <sys/types.h>

// One message of len bytes with fd passed along (none when fd is -1):
// sendmsg's result.
ssize_t send_with_fd(int s, const void *data, size_t len, int fd, int flags);
