// SPDX-License-Identifier: GPL-2.0-or-later
#include "compat.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Tests a pipe that carries signals as records: a delivered signal leaves its number there, and
// sigpipe_read takes the numbers out in order of delivery. The suite creates the pipe once and its
// tests share it, so each test reads back what it caused to be written, or the next test would
// find it. The read end blocks, which is why a zero-timeout select is used to look before reading.
bool readable(int fd)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 0};
    return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
}

struct SigPipe : ::testing::Test {
    static void SetUpTestSuite()
    {
        ASSERT_EQ(sigpipe_create(), 0);
        sigpipe_assign(SIGUSR1);
        sigpipe_assign(SIGUSR2);
    }
};

TEST_F(SigPipe, RecordsEachSignalInOrderOfDelivery)
{
    // raise returns once the handler has run, so the record is already in the pipe. SIGUSR2 goes
    // first, against the order of assignment.
    raise(SIGUSR2);
    raise(SIGUSR1);
    ASSERT_TRUE(readable(sigpipe_fd()));
    EXPECT_EQ(sigpipe_read(), SIGUSR2);
    ASSERT_TRUE(readable(sigpipe_fd()));
    EXPECT_EQ(sigpipe_read(), SIGUSR1);
    EXPECT_FALSE(readable(sigpipe_fd()));
}

TEST_F(SigPipe, HandlerStaysInstalledAfterDelivery)
{
    // Had the first delivery reset the disposition to default, the second raise would end the
    // process.
    raise(SIGUSR1);
    raise(SIGUSR1);
    EXPECT_EQ(sigpipe_read(), SIGUSR1);
    EXPECT_EQ(sigpipe_read(), SIGUSR1);
}

TEST_F(SigPipe, BothEndsCloseOnExecAndOnlyWriteEndNonBlocking)
{
    const int rd = sigpipe_fd();
    EXPECT_TRUE(fcntl(rd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fcntl(rd, F_GETFL) & O_NONBLOCK);
    // The write end is the descriptor after the read end from pipe(2).
    EXPECT_TRUE(fcntl(rd + 1, F_GETFD) & FD_CLOEXEC);
    // A full pipe then fails the write instead of blocking inside a signal handler.
    EXPECT_TRUE(fcntl(rd + 1, F_GETFL) & O_NONBLOCK);
}

TEST_F(SigPipe, SignalInterruptsSelectAndLeavesRecord)
{
    // A child sends SIGUSR1 while select waits.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t self = getpid();
    pid_t child = fork();
    if (child == 0) {
        // Gives the parent time to enter select; a signal handled earlier would leave it waiting
        // the full five seconds.
        usleep(100000);
        kill(self, SIGUSR1);
        _exit(0);
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fds[0], &set);
    timeval tv{5, 0};
    const int r = select(fds[0] + 1, &set, nullptr, nullptr, &tv);
    // Saved at once, since later calls may change errno.
    const int err = errno;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(sigpipe_read(), SIGUSR1);
    close(fds[0]);
    close(fds[1]);
    int status;
    waitpid(child, &status, 0);
}

// Sends SIGWINCH to parent from a child of its own; the child's pid.
pid_t signal_from_child(pid_t parent)
{
    const pid_t child = fork();
    if (child == 0) {
        kill(parent, SIGWINCH);
        _exit(0);
    }
    int status;
    // The child's SIGWINCH can interrupt this very wait, so EINTR means try again.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child;
}

TEST_F(SigPipe, KeepsTheFirstSenderOfASignalRoutedWithItsSender)
{
    sigpipe_assign_keeping_sender(SIGWINCH);
    pid_t pid = -1;
    uid_t uid = 12345;
    EXPECT_FALSE(sigpipe_first_sender(pid, uid));
    const pid_t first = signal_from_child(getpid());
    ASSERT_TRUE(readable(sigpipe_fd()));
    EXPECT_EQ(sigpipe_read(), SIGWINCH);
    const pid_t second = signal_from_child(getpid());
    EXPECT_EQ(sigpipe_read(), SIGWINCH);
    ASSERT_NE(first, second);
    ASSERT_TRUE(sigpipe_first_sender(pid, uid));
    EXPECT_EQ(pid, first);
    EXPECT_EQ(uid, getuid());
    // By default SIGWINCH is ignored, so a later window resize adds no record to the shared pipe.
    signal(SIGWINCH, SIG_DFL);
}

TEST_F(SigPipe, ShortReadMatchesNoSignal)
{
    // Four bytes written by hand in two halves: a lone half is no record.
    const int wr = sigpipe_fd() + 1;
    const unsigned char half[2] = {1, 0};
    ASSERT_EQ(write(wr, half, 1), 1);
    EXPECT_EQ(sigpipe_read(), -1);
}

} // namespace
