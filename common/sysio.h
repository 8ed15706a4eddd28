// SPDX-License-Identifier: GPL-2.0-or-later
// The system calls a module makes on its descriptors, gathered in one table
// so that a test can route one module's calls to in-memory stand-ins.  Every
// entry has the C library's signature; system_io holds the C library's own
// functions, and each module that takes a table starts with it.
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

struct sys_io {
    ssize_t (*read)(int fd, void *buf, size_t count);
    ssize_t (*write)(int fd, const void *buf, size_t count);
    ssize_t (*readv)(int fd, const iovec *iov, int iovcnt);
    ssize_t (*writev)(int fd, const iovec *iov, int iovcnt);
    ssize_t (*recv)(int fd, void *buf, size_t len, int flags);
    ssize_t (*send)(int fd, const void *buf, size_t len, int flags);
    int (*recvmmsg)(int fd, mmsghdr *msgvec, unsigned int vlen, int flags, timespec *timeout);
    int (*sendmmsg)(int fd, mmsghdr *msgvec, unsigned int vlen, int flags);
    int (*ioctl)(int fd, unsigned long request, ...);
};

extern const sys_io system_io;
