// SPDX-License-Identifier: GPL-2.0-or-later
// Descriptors passed over a unix socket (SCM_RIGHTS).
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

// One message of len bytes with fd passed along (none when fd is -1):
// sendmsg's result.
ssize_t send_with_fd(int s, const void *data, size_t len, int fd, int flags);
// The same through send, a function with sendmsg's signature.
ssize_t send_with_fd_through(ssize_t (*send)(int, const msghdr *, int), int s, const void *data,
                             size_t len, int fd, int flags);
