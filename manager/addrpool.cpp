// SPDX-License-Identifier: GPL-2.0-or-later
#include "addrpool.h"

#include "log.h"
#include "slots.h"
#include "vantid.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int ITEM_SIZE = 128; // an item is cut to 127 characters
constexpr int ADDR_SIZE = 16;  // generated dotted quads: at most 15 characters

// The addresses stored so far in one pass, which is also the next slot.
struct pool_pass {
    int selector;
    int count = 0;
};

[[noreturn]] void bad_address(const char *text)
{
    log_err("MGR: Bad IP address (%s) in config file!", text);
    std::exit(1);
}

// False once the connection limit is reached: the pass then ends at once.
bool store(pool_pass &pass, const char *addr)
{
    if (pass.count == pptp_connections) {
        log_warn("MGR: connections limit (%d) reached, extra IP addresses ignored", pass.count);
        return false;
    }
    if (pass.selector == POOL_REMOTE)
        slot_set_remote(pass.count, addr);
    else
        slot_set_local(pass.count, addr);
    ++pass.count;
    return true;
}

// Only digits, exactly three dots and exactly one hyphen.
bool is_range(const char *item)
{
    int hyphens = 0, dots = 0;
    for (const char *p = item; *p; ++p) {
        if (*p == '-')
            ++hyphens;
        else if (*p == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    return hyphens == 1 && dots == 3;
}

// A range needs four non-empty parts and a number on each side of its
// hyphen; anything less (1..2.3-4, .1.2.3-4, 1.2.3.4-, 1.2.3.-4) is refused.
bool range_well_formed(const char *item)
{
    const char *part = item;
    for (;;) {
        const char *end = std::strchr(part, '.');
        if (!end)
            end = part + std::strlen(part);
        if (end == part)
            return false;
        const char *hyphen = static_cast<const char *>(std::memchr(part, '-', size_t(end - part)));
        if (hyphen && (hyphen == part || hyphen + 1 == end))
            return false;
        if (*end == '\0')
            return true;
        part = end + 1;
    }
}

// Expands low-high in whichever of the four parts holds the hyphen.
bool expand_range(pool_pass &pass, const char *item)
{
    if (!range_well_formed(item))
        bad_address(item);

    char work[ITEM_SIZE];
    std::snprintf(work, sizeof work, "%s", item);
    for (char *p = work; *p; ++p)
        if (*p == '.')
            *p = ' ';

    // A part longer than 7 characters spills into the next word, which can
    // push the hyphen out of the four words read.
    char parts[4][8] = {};
    std::sscanf(work, "%7s %7s %7s %7s", parts[0], parts[1], parts[2], parts[3]);
    int field = 3;
    while (field >= 0 && !std::strchr(parts[field], '-'))
        --field;
    if (field < 0) {
        log_err("MGR: Confused in IP parse routines (lost hyphen)");
        return true;
    }

    *std::strchr(parts[field], '-') = ' ';
    char low[4] = {}, high[4] = {};
    std::sscanf(parts[field], "%3s %3s", low, high);
    const int lo = std::atoi(low), hi = std::atoi(high);

    char prefix[ADDR_SIZE] = {}, suffix[ADDR_SIZE] = {};
    switch (field) {
    case 3:
        std::snprintf(prefix, sizeof prefix, "%.3s.%.3s.%.3s.", parts[0], parts[1], parts[2]);
        break;
    case 2:
        std::snprintf(prefix, sizeof prefix, "%.3s.%.3s.", parts[0], parts[1]);
        std::snprintf(suffix, sizeof suffix, ".%.3s", parts[3]);
        break;
    case 1:
        std::snprintf(prefix, sizeof prefix, "%.3s.", parts[0]);
        std::snprintf(suffix, sizeof suffix, ".%.3s.%.3s", parts[2], parts[3]);
        break;
    default:
        std::snprintf(suffix, sizeof suffix, ".%.3s.%.3s.%.3s", parts[1], parts[2], parts[3]);
        break;
    }

    for (int v = lo; v <= hi; ++v) {
        char addr[ADDR_SIZE];
        // Parts of at most 3 characters and a bound below 1000 fit exactly.
        if (std::snprintf(addr, sizeof addr, "%s%d%s", prefix, v, suffix) >= int(sizeof addr))
            bad_address(item);
        if (inet_addr(addr) == INADDR_NONE)
            bad_address(addr);
        if (!store(pass, addr))
            return false;
    }
    return true;
}

// Digits and dots, then one slash and digits: address/prefix length.
bool is_cidr(const char *item)
{
    const char *slash = std::strchr(item, '/');
    if (!slash)
        return false;
    for (const char *p = item; *p; ++p)
        if (p != slash && *p != '.' && !std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// a.b.c.d/n: the addresses of that network, without its network and
// broadcast addresses when it has more than two (/0 to /30); a /31 gives
// both, a /32 its one address.  The address must be the network's own
// (no host bits set).
bool expand_cidr(pool_pass &pass, const char *item)
{
    const char *slash = std::strchr(item, '/');
    char addr[ADDR_SIZE];
    const size_t addr_len = size_t(slash - item);
    const char *bits = slash + 1;
    in_addr network{};
    if (addr_len >= sizeof addr || !*bits || std::strlen(bits) > 2)
        bad_address(item);
    std::memcpy(addr, item, addr_len);
    addr[addr_len] = '\0';
    const int prefix = std::atoi(bits);
    if (prefix > 32 || inet_pton(AF_INET, addr, &network) != 1)
        bad_address(item);
    const uint32_t first = ntohl(network.s_addr);
    const uint64_t size = uint64_t(1) << (32 - prefix);
    if (first & uint32_t(size - 1))
        bad_address(item); // host bits set
    const uint64_t skip = size > 2 ? 1 : 0;
    for (uint64_t i = skip; i < size - skip; ++i) {
        const in_addr a{htonl(uint32_t(first + i))};
        inet_ntop(AF_INET, &a, addr, sizeof addr);
        if (!store(pass, addr))
            return false;
    }
    return true;
}

// False when the pass must end here (connection limit reached).
bool process_item(pool_pass &pass, const char *text)
{
    char item[ITEM_SIZE];
    std::snprintf(item, sizeof item, "%s", text);
    if (is_range(item))
        return expand_range(pass, item);
    if (is_cidr(item))
        return expand_cidr(pass, item);
    const char *addr = lookup(item);
    if (!addr)
        bad_address(item);
    return store(pass, addr);
}

} // namespace

void processIPStr(int selector, char *text)
{
    pool_pass pass{selector};
    char *item = text;
    for (;;) {
        char *comma = std::strchr(item, ',');
        if (comma)
            *comma = '\0';
        if (!process_item(pass, item))
            return;
        if (!comma)
            break;
        item = comma + 1;
    }

    if (selector == POOL_LOCAL && pass.count == 1) {
        // One local address serves every slot.
        for (int i = 1; i < pptp_connections; ++i)
            slot_set_local(i, slot_get_local(0));
    } else if (pass.count < pptp_connections) {
        log_info("MGR: Maximum of %d connections reduced to %d, not enough IP addresses given",
                 pptp_connections, pass.count);
        pptp_connections = pass.count;
    }
}
