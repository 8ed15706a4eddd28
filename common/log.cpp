#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const int *debug_flag = nullptr;
log_sink_fn sink = nullptr;

void vlog(int level, const char *fmt, va_list ap)
{
    if (sink == log_sink_discard)
        return;
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (sink)
        sink(level, text);
    else
        syslog(level, "%s", text);
}

} // namespace

void log_open() { openlog("vantid", LOG_PID, LOG_DAEMON); }
void log_close() { closelog(); }

void log_set_debug_flag(const int *flag) { debug_flag = flag; }
bool log_debug_enabled() { return debug_flag && *debug_flag; }
void log_set_sink(log_sink_fn s) { sink = s; }
void log_sink_discard(int, const char *) {}
bool log_wanted() { return sink != log_sink_discard; }

void logmsg(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(level, fmt, ap);
    va_end(ap);
}

#define VANTID_LOG_AT(name, level)                                             \
    void name(const char *fmt, ...)                                            \
    {                                                                          \
        va_list ap;                                                            \
        va_start(ap, fmt);                                                     \
        vlog(level, fmt, ap);                                                  \
        va_end(ap);                                                            \
    }
VANTID_LOG_AT(log_err, LOG_ERR)
VANTID_LOG_AT(log_warn, LOG_WARNING)
VANTID_LOG_AT(log_info, LOG_INFO)
#undef VANTID_LOG_AT

void log_debug(const char *fmt, ...)
{
    if (!log_debug_enabled())
        return;
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_DEBUG, fmt, ap);
    va_end(ap);
}

void log_syserr(const char *step)
{
    const int err = errno;
    logmsg(LOG_ERR, "%s: %s", step, std::strerror(err));
}
