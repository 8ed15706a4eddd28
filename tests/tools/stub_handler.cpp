// SPDX-License-Identifier: GPL-2.0-or-later
// Stand-in for vantilink in the manager's process tests.  Started by the
// manager like the real handler, it records what it was given into the
// directory named by VANTID_TEST_RECORD_DIR:
//   handler-PID.argv   the argument vector, entry 0 included, NUL-separated
//   handler-PID.env    the environment, NUL-separated
//   handler-PID.fds    the descriptors open at start, one "N TARGET" a line
//   handler-PID.signals its signal mask and dispositions at start, the
//                      SigBlk, SigIgn and SigCgt lines of /proc/self/status
//   handler-PID.stdin  every byte read from descriptor 0, appended as it comes
// and stays until its client closes the connection (EOF on descriptor 0) or
// SIGTERM ends it.  The first three files appear whole (written, then renamed).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern char **environ;

namespace {

std::string record_dir;

std::string record_path(const char *kind)
{
    return record_dir + "/handler-" + std::to_string(getpid()) + "." + kind;
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

void write_record(const char *kind, const std::string &data)
{
    const std::string final_path = record_path(kind);
    const std::string tmp = final_path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool ok = write_all(fd, data.data(), data.size());
    close(fd);
    if (ok)
        rename(tmp.c_str(), final_path.c_str());
}

std::string nul_joined(char **list)
{
    std::string out;
    for (char **p = list; p && *p; ++p) {
        out += *p;
        out += '\0';
    }
    return out;
}

// Taken before this program opens anything of its own.
std::string open_descriptors()
{
    std::string out;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return out;
    const int own = dirfd(d);
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
            continue;
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        out += std::string(e->d_name) + " " + target + "\n";
    }
    closedir(d);
    return out;
}

std::string signal_state()
{
    std::string out;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (!std::strncmp(line, "SigBlk:", 7) || !std::strncmp(line, "SigIgn:", 7) ||
                !std::strncmp(line, "SigCgt:", 7))
                out += line;
        std::fclose(f);
    }
    return out;
}

} // namespace

int main(int, char **argv)
{
    const std::string fds = open_descriptors();
    const std::string signals = signal_state();
    const char *dir = std::getenv("VANTID_TEST_RECORD_DIR");
    if (dir)
        record_dir = dir;

    int input = -1;
    if (!record_dir.empty()) {
        // The argument vector last: tests wait for it, and then find the
        // other records there.
        input = open(record_path("stdin").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        write_record("env", nul_joined(environ));
        write_record("fds", fds);
        write_record("signals", signals);
        write_record("argv", nul_joined(argv));
    }

    char buf[4096];
    for (;;) {
        const ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (input >= 0)
            write_all(input, buf, size_t(n));
    }
    if (input >= 0)
        close(input);
    return 0;
}
