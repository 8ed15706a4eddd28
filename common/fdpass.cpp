// SPDX-License-Identifier: GPL-2.0-or-later
#include "fdpass.h"

#include <cstring>
#include <sys/socket.h>

// Builds a one-buffer sendmsg call and, when fd is not negative, attaches that descriptor as
// SCM_RIGHTS data; the plain form passes the real sendmsg to the form that takes the sending
// function as a parameter.
ssize_t send_with_fd(int s, const void *data, size_t len, int fd, int flags)
{
    return send_with_fd_through(::sendmsg, s, data, len, fd, flags);
}

ssize_t send_with_fd_through(ssize_t (*send)(int, const msghdr *, int), int s, const void *data,
                             size_t len, int fd, int flags)
{
    iovec iov{const_cast<void *>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // With a negative fd the control fields stay zero and only the data goes out.
    if (fd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr *cm = CMSG_FIRSTHDR(&m);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
    }
    return send(s, &m, flags);
}
