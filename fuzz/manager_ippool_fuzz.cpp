// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the address pool parser as start-up uses it: a slot table of some
// size, then the remote pool and the local pool.
//
// Input: byte 0 gives the connection limit (0 to 127) that the table is made
// with; the rest is the remote pool text up to the first newline and the
// local pool text after it, each cut to the CONFIG_LINE_MAX characters a
// configuration line holds.
//
// The parser ends the process with status 1 on a bad address.  This target
// stands in for exit() (the parser's call binds to the definition below
// instead of the C library's): while a pool is being parsed, exit returns to
// the fuzzer through longjmp; at any other time it is the library's exit.
// Host names never reach a resolver: gethostbyname is replaced as well by a
// fixed table (letters, digits, '-' and '.' starting with a letter resolve to
// an address in 203.0.113.0/24, everything else fails), so fuzzing sends no
// query anywhere.
//
// Checks after both passes: the limit only went down; every slot below it
// holds a remote and a local address, each one inet_addr accepts; and an
// exit, when there was one, had status 1.
#include "addrpool.h"
#include "configfile.h"
#include "log.h"
#include "pptpmanager.h"
#include "slots.h"
#include "vantid.h"

#include <arpa/inet.h>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>

// The accept loop's object may be linked in; it names the handler path.
const char *const vantilink_path = "/nonexistent/vantilink";

namespace {

void discard(int, const char *) {}

std::jmp_buf pool_exit;
bool in_pool = false;
int exit_status = -1;

constexpr int VALUE_SIZE = CONFIG_VALUE_SIZE;

bool resolvable(const char *name)
{
    if (!((*name >= 'a' && *name <= 'z') || (*name >= 'A' && *name <= 'Z')))
        return false;
    for (const char *p = name; *p; ++p)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
              *p == '-' || *p == '.'))
            return false;
    return true;
}

} // namespace

extern "C" __attribute__((noreturn)) void exit(int status) noexcept
{
    if (in_pool) {
        in_pool = false;
        exit_status = status;
        std::longjmp(pool_exit, 1);
    }
    using exit_fn = void (*)(int);
    static exit_fn real = reinterpret_cast<exit_fn>(dlsym(RTLD_NEXT, "exit"));
    real(status);
    __builtin_unreachable();
}

extern "C" hostent *gethostbyname(const char *name)
{
    static in_addr addr;
    static char *list[2];
    static char hname[256];
    static hostent h;
    if (!name || !resolvable(name) || std::strlen(name) >= sizeof hname) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    unsigned hash = 0;
    for (const char *p = name; *p; ++p)
        hash = hash * 31 + uint8_t(*p);
    addr.s_addr = htonl(0xCB007100u | (1 + hash % 254)); // 203.0.113.1-254
    std::strcpy(hname, name);
    list[0] = reinterpret_cast<char *>(&addr);
    list[1] = nullptr;
    h.h_name = hname;
    h.h_aliases = &list[1];
    h.h_addrtype = AF_INET;
    h.h_length = sizeof addr;
    h.h_addr_list = list;
    return &h;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log_set_sink(discard); // nothing reaches the machine's syslog
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return -1;
    const int limit = data[0] % 128;
    static char remote[VALUE_SIZE], local[VALUE_SIZE];
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t rest = size - 1;
    const char *nl = static_cast<const char *>(std::memchr(text, '\n', rest));
    size_t rlen = nl ? size_t(nl - text) : rest;
    size_t llen = nl ? rest - rlen - 1 : 0;
    std::snprintf(remote, sizeof remote, "%.*s", int(rlen), text);
    std::snprintf(local, sizeof local, "%.*s", int(llen), nl ? nl + 1 : "");

    slot_free();
    slot_init(limit);
    pptp_connections = limit;
    exit_status = -1;
    // volatile: the value is read after a longjmp back into this frame.
    volatile int passes = 0;
    if (setjmp(pool_exit) == 0) {
        in_pool = true;
        processIPStr(POOL_REMOTE, remote);
        passes = 1;
        processIPStr(POOL_LOCAL, local);
        passes = 2;
        in_pool = false;
    }
    if (passes < 2) {
        if (exit_status != 1)
            std::abort(); // the parser stops only by exiting with status 1
        return 0;
    }
    if (pptp_connections < 0 || pptp_connections > limit || slot_table_count() != limit)
        std::abort();
    for (int i = 0; i < pptp_connections; ++i) {
        const char *r = slot_get_remote(i), *l = slot_get_local(i);
        if (!r || !l || inet_addr(r) == INADDR_NONE || inet_addr(l) == INADDR_NONE)
            std::abort();
    }
    return 0;
}
