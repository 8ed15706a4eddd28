// SPDX-License-Identifier: GPL-2.0-or-later
// What the measured processes spend over a phase: CPU time from
// /proc/PID/stat, system calls from perf stat.
#include "greclient.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace greclient {

cpu_time cpu_seconds(int pid)
{
    char path[64], buf[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (!f)
        return {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char *p = std::strrchr(buf, ')');
    if (!p)
        return {};
    // Fields after the command: state is field 3; utime and stime are 14, 15.
    unsigned long utime = 0, stime = 0;
    int field = 2;
    for (const char *q = p + 1; *q && field < 15; ++q) {
        if (*q == ' ') {
            ++field;
            if (field == 14)
                utime = std::strtoul(q + 1, nullptr, 10);
            else if (field == 15)
                stime = std::strtoul(q + 1, nullptr, 10);
        }
    }
    const double tick = double(sysconf(_SC_CLK_TCK));
    return {double(utime) / tick, double(stime) / tick};
}

perf_run start_perf(int target)
{
    perf_run r;
    int p[2];
    if (pipe(p) != 0)
        return r;
    r.pid = fork();
    if (r.pid == 0) {
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        char pidtext[16];
        std::snprintf(pidtext, sizeof pidtext, "%d", target);
        execlp("perf", "perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p", pidtext,
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    r.err = p[0];
    return r;
}

long long stop_perf(perf_run &r)
{
    if (r.pid <= 0)
        return -1;
    kill(r.pid, SIGINT);
    std::string out;
    char buf[512];
    double deadline = now_s() + 5;
    while (wait_readable(r.err, deadline)) {
        ssize_t n = read(r.err, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    close(r.err);
    int status;
    waitpid(r.pid, &status, 0);
    // CSV: "count,,raw_syscalls:sys_enter,..."
    size_t at = out.find("raw_syscalls:sys_enter");
    if (at == std::string::npos)
        return -1;
    size_t line = out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    return std::atoll(out.c_str() + line);
}

} // namespace greclient
