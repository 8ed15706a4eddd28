// SPDX-License-Identifier: GPL-2.0-or-later
// The system calls the demultiplexer's loop makes on its descriptors, in one
// table so that a test can drive the loop in memory.  Every entry has the C
// library's signature; demux_system_io holds the C library's own functions.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

struct demux_io {
    int (*accept4)(int fd, sockaddr *addr, socklen_t *len, int flags);
    ssize_t (*recvmsg)(int fd, msghdr *m, int flags);
    ssize_t (*sendmsg)(int fd, const msghdr *m, int flags);
    int (*recvmmsg)(int fd, mmsghdr *msgvec, unsigned int vlen, int flags, timespec *timeout);
    int (*sendmmsg)(int fd, mmsghdr *msgvec, unsigned int vlen, int flags);
    int (*getsockopt)(int fd, int level, int name, void *value, socklen_t *len);
    int (*setsockopt)(int fd, int level, int name, const void *value, socklen_t len);
    int (*getpeername)(int fd, sockaddr *addr, socklen_t *len);
    int (*getsockname)(int fd, sockaddr *addr, socklen_t *len);
    int (*close)(int fd);
    int (*epoll_ctl)(int epfd, int op, int fd, epoll_event *event);
};

extern const demux_io demux_system_io;
