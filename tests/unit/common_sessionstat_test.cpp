// SPDX-License-Identifier: GPL-2.0-or-later
#include "sessionstat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The layout as a reader outside this program sees it.
struct raw_header {
    // Four 32-bit words, 16 bytes without padding, with the info right behind them. An even seq
    // marks a finished entry and an odd one an update under way, as the cases with 2 and 3 below
    // show.
    uint32_t magic, version, info_size, seq;
};

// The count includes the dot entries and the descriptor of the listing itself. That surplus is the
// same at each call, so only the difference between two calls means anything.
int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

// Reaps the child before returning, so the pid does not even name a zombie and stays unused until
// the system hands it out again.
pid_t dead_pid()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

session_info own_info()
{
    // Starts from zeros, because a later test compares the whole structure byte by byte with what
    // was read back.
    session_info s{};
    s.pid = uint32_t(getpid());
    s.start_ticks = process_start_ticks(getpid());
    s.client_addr = 0x020064C6;
    std::strcpy(s.ppp_local, "203.0.113.1");
    return s;
}

struct sessionstat_test : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/sessionstat-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        dir += "/run"; // made by the first entry
        setenv("VANTID_STATUS_DIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        // Tests may have removed the entry already or never made one, so this call must also work
        // with nothing to remove.
        sessionstat_remove();
        unsetenv("VANTID_STATUS_DIR");
        // dir ends in "/run", so its parent is the directory mkdtemp made; removing dir alone
        // would leave that behind.
        std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
    }
    std::string path() const { return session_file_path(dir.c_str(), getpid()); }

    // An entry file written by hand: header fields, then info.
    void write_entry(const char *name, raw_header h, const session_info &s, size_t size)
    {
        // The result is ignored because the directory usually exists by the second entry.
        mkdir(dir.c_str(), 0755);
        std::string bytes(size, '\0');
        // Both copies are clipped to size, so a case can cut the file anywhere: 16 gives a header
        // alone, 0 an empty file. What lies beyond the info stays zero.
        std::memcpy(bytes.data(), &h, std::min(size, sizeof h));
        if (size > sizeof h)
            std::memcpy(bytes.data() + sizeof h, &s, std::min(size - sizeof h, sizeof s));
        const int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    }
};

TEST_F(sessionstat_test, entry_appears_whole_keeps_no_descriptor_and_follows_publish)
{
    const int before = open_fds();
    session_info s = own_info();
    ASSERT_TRUE(sessionstat_create(s));
    // A mapping outlives the descriptor it was made from, so the file can be closed at once and
    // later updates go through memory.
    EXPECT_EQ(open_fds(), before);

    session_info got{};
    ASSERT_EQ(sessionstat_read_file(path().c_str(), got), entry_read::ok);
    EXPECT_EQ(std::memcmp(&got, &s, sizeof s), 0);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(SESSION_FILE_SIZE));

    s.frames_in = 7;
    s.bytes_out = 1u << 30;
    sessionstat_publish(s);
    ASSERT_EQ(sessionstat_read_file(path().c_str(), got), entry_read::ok);
    EXPECT_EQ(got.frames_in, 7u);
    EXPECT_EQ(got.bytes_out, 1u << 30);

    sessionstat_remove();
    EXPECT_NE(access(path().c_str(), F_OK), 0);
    // A removed entry is reported as gone, which a reader can tell from a damaged one.
    EXPECT_EQ(sessionstat_read_file(path().c_str(), got), entry_read::gone);
}

TEST_F(sessionstat_test, reader_never_sees_a_half_written_update)
{
    session_info s = own_info();
    ASSERT_TRUE(sessionstat_create(s));
    const void *m = sessionstat_mapping_for_test();
    std::atomic<bool> stop{false};
    std::atomic<bool> writing{false};
    // Every update sets all counters to one value: a torn copy mixes two.
    std::thread writer([&] {
        session_info w = s;
        // Counting up from 1 lets the reader notice an older update returned after a newer one,
        // and a final value above 0 proves that it saw an update at all.
        for (uint64_t i = 1; !stop.load(std::memory_order_relaxed); ++i) {
            w.frames_in = w.bytes_in = w.frames_out = w.bytes_out = w.lost = w.round_trip_us = i;
            sessionstat_publish(w);
            writing.store(true, std::memory_order_relaxed);
        }
    });
    // The reads overlap the writes only once the writer runs.
    for (int i = 0; i < 5000 && !writing.load(); ++i)
        usleep(1000);
    if (!writing.load()) {
        // The thread must be joined before FAIL returns, since destroying a joinable std::thread
        // ends the whole program.
        stop = true;
        writer.join();
        FAIL() << "the writer never ran";
    }
    int torn = 0, busy = 0;
    uint64_t last = 0;
    for (int i = 0; i < 200000; ++i) {
        session_info r{};
        const entry_read how = sessionstat_read_mapping(m, SESSION_FILE_SIZE, r);
        // Meeting an update under way is a permitted answer; r is then not looked at and the next
        // round tries again.
        if (how == entry_read::busy) {
            ++busy;
            continue;
        }
        ASSERT_EQ(how, entry_read::ok);
        const uint64_t v = r.frames_in;
        if (r.bytes_in != v || r.frames_out != v || r.bytes_out != v || r.lost != v ||
            r.round_trip_us != v || v < last)
            ++torn;
        last = v;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
    // At least one read must have succeeded, or the absence of torn copies would prove nothing.
    EXPECT_LT(busy, 200000);
    EXPECT_GT(last, 0u);
}

TEST_F(sessionstat_test, live_only_while_the_same_process_runs)
{
    const session_info own = own_info();
    // A pid alone does not identify a process, because the system reuses it; the start time must
    // match too. A zero in either field means not live, even when the other is right.
    struct {
        const char *name;
        uint32_t pid;
        uint64_t start_ticks;
        bool live;
    } cases[] = {
        {"this process", own.pid, own.start_ticks, true},
        {"this pid, started at another time (a reused pid)", own.pid, own.start_ticks + 1, false},
        {"a process that has ended", uint32_t(dead_pid()), own.start_ticks, false},
        {"no pid", 0, own.start_ticks, false},
        {"no start time", own.pid, 0, false},
    };
    for (const auto &c : cases) {
        session_info s = own;
        s.pid = c.pid;
        s.start_ticks = c.start_ticks;
        EXPECT_EQ(session_is_live(s), c.live) << c.name;
    }
}

TEST_F(sessionstat_test, start_ticks_of_an_unreaped_child_are_zero)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    // Gone but not reaped: a zombie no longer counts as running.
    for (int i = 0; i < 500 && process_start_ticks(child) != 0; ++i)
        usleep(2000);
    // Asked before waitpid, while the zombie still holds its pid. The loop above allows about a
    // second, 500 waits of 2 ms, for the child to exit.
    EXPECT_EQ(process_start_ticks(child), 0u);
    EXPECT_GT(process_start_ticks(getpid()), 0u);
    waitpid(child, nullptr, 0);
}

TEST_F(sessionstat_test, files_that_are_not_entries_are_told_apart)
{
    const session_info s = own_info();
    const raw_header good{SESSION_MAGIC, SESSION_LAYOUT_VERSION, uint32_t(sizeof s), 2};
    struct {
        const char *name;
        raw_header h;
        size_t size;
        entry_read want;
    } cases[] = {
        {"whole", good, SESSION_FILE_SIZE, entry_read::ok},
        {"exactly header and info", good, sizeof good + sizeof s, entry_read::ok},
        {"shorter than its info", good, sizeof good + sizeof s - 1, entry_read::bad_layout},
        {"header only", good, sizeof good, entry_read::bad_layout},
        {"empty", good, 0, entry_read::bad_layout},
        {"wrong magic", {0x12345678, SESSION_LAYOUT_VERSION, uint32_t(sizeof s), 2},
         SESSION_FILE_SIZE, entry_read::bad_layout},
        {"another layout", {SESSION_MAGIC, SESSION_LAYOUT_VERSION + 1, uint32_t(sizeof s), 2},
         SESSION_FILE_SIZE, entry_read::bad_layout},
        {"an older handler's shorter info", {SESSION_MAGIC, SESSION_LAYOUT_VERSION, uint32_t(SESSION_INFO_MIN_SIZE), 2},
         SESSION_FILE_SIZE, entry_read::ok},
        {"shorter than any layout's info", {SESSION_MAGIC, SESSION_LAYOUT_VERSION, uint32_t(SESSION_INFO_MIN_SIZE - 8), 2},
         SESSION_FILE_SIZE, entry_read::bad_layout},
        {"a later, longer info", {SESSION_MAGIC, SESSION_LAYOUT_VERSION, uint32_t(sizeof s + 64), 2},
         SESSION_FILE_SIZE, entry_read::ok},
        {"info beyond the file", {SESSION_MAGIC, SESSION_LAYOUT_VERSION, 1u << 20, 2},
         SESSION_FILE_SIZE, entry_read::bad_layout},
        {"writer stopped mid-update", {SESSION_MAGIC, SESSION_LAYOUT_VERSION, uint32_t(sizeof s), 3},
         SESSION_FILE_SIZE, entry_read::busy},
    };
    for (const auto &c : cases) {
        write_entry("x.session", c.h, s, c.size);
        session_info got{};
        EXPECT_EQ(sessionstat_read_file((dir + "/x.session").c_str(), got), c.want) << c.name;
        if (c.want == entry_read::ok) {
            EXPECT_EQ(got.pid, s.pid) << c.name;
        }
    }
    session_info got{};
    EXPECT_EQ(sessionstat_read_file((dir + "/missing.session").c_str(), got), entry_read::gone);
    // Not regular files: told apart without reading (a FIFO would block).
    ASSERT_EQ(mkfifo((dir + "/fifo.session").c_str(), 0644), 0);
    EXPECT_EQ(sessionstat_read_file((dir + "/fifo.session").c_str(), got), entry_read::bad_layout);
    ASSERT_EQ(mkdir((dir + "/dir.session").c_str(), 0755), 0);
    EXPECT_EQ(sessionstat_read_file((dir + "/dir.session").c_str(), got), entry_read::bad_layout);
    // A symbolic link is not followed.
    ASSERT_EQ(symlink((dir + "/x.session").c_str(), (dir + "/link.session").c_str()), 0);
    EXPECT_EQ(sessionstat_read_file((dir + "/link.session").c_str(), got), entry_read::gone);
}

TEST_F(sessionstat_test, listing_counts_live_stale_and_unreadable_entries)
{
    ASSERT_TRUE(sessionstat_create(own_info()));
    session_info dead = own_info();
    dead.pid = uint32_t(dead_pid());
    const raw_header good{SESSION_MAGIC, SESSION_LAYOUT_VERSION, uint32_t(sizeof dead), 2};
    write_entry("1.session", good, dead, SESSION_FILE_SIZE);
    // Killed in the middle of an update: stale, not unreadable.
    write_entry("2.session", {SESSION_MAGIC, SESSION_LAYOUT_VERSION, uint32_t(sizeof dead), 5},
                dead, SESSION_FILE_SIZE);
    write_entry("3.session", {0, 0, 0, 0}, dead, 16);
    // Not entries at all: names the reader leaves alone.
    write_entry(".4.new", good, dead, SESSION_FILE_SIZE);
    // This file and .4.new hold well-formed entries of a dead process; counting them by content
    // would raise stale from 2 to 4.
    write_entry("notes.txt", good, dead, SESSION_FILE_SIZE);

    session_listing l;
    ASSERT_TRUE(sessionstat_list(dir.c_str(), l));
    ASSERT_EQ(l.live.size(), 1u);
    EXPECT_EQ(l.live[0].pid, uint32_t(getpid()));
    // 1.session has a dead owner, and so has 2.session, whose odd seq will never turn even again.
    // 3.session, with no valid magic, is the unreadable one.
    EXPECT_EQ(l.stale, 2u);
    EXPECT_EQ(l.unreadable, 1u);

    session_listing none;
    EXPECT_FALSE(sessionstat_list((dir + "/absent").c_str(), none));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(sessionstat_test, only_the_creating_process_removes_the_entry)
{
    ASSERT_TRUE(sessionstat_create(own_info()));
    const pid_t child = fork();
    // The child inherits a copy of the parent's record of the entry, so only a check of who
    // created it can keep the file in place.
    if (child == 0) {
        sessionstat_remove(); // pppd's side of the fork, before its exec
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(access(path().c_str(), F_OK), 0);
    sessionstat_remove();
    EXPECT_NE(access(path().c_str(), F_OK), 0);
}

TEST_F(sessionstat_test, a_directory_that_cannot_be_made_fails_creation)
{
    // No directory can be made under /proc, not even by root, so this fails whichever user runs
    // the test.
    setenv("VANTID_STATUS_DIR", "/proc/self/no-such-dir", 1);
    errno = 0;
    EXPECT_FALSE(sessionstat_create(own_info()));
    EXPECT_NE(errno, 0);
    // A failed creation leaves no mapping behind.
    EXPECT_EQ(sessionstat_mapping_for_test(), nullptr);
}

} // namespace
