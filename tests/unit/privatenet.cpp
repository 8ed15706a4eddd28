// SPDX-License-Identifier: GPL-2.0-or-later
#include "privatenet.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Detaches the calling process into a fresh network namespace with unshare and raises its loopback
// interface, which starts down; the raw-socket entry point only adds a root check before taking
// the same path.
bool enter_private_loopback_net(std::string &why)
{
    static bool isolated = false;
    if (isolated)
        return true;
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("no network namespace: ") + std::strerror(errno);
        return false;
    }
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // The flags are read first and IFF_UP is added to them, so the interface's other flags survive
    // the write.
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP), ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0)
        close(s);
    if (!up) {
        why = std::string("loopback not brought up: ") + std::strerror(errno);
        return false;
    }
    // Set only once loopback is up, so a failed attempt is repeated in full by the next call.
    isolated = true;
    return true;
}

bool enter_raw_socket_net(std::string &why)
{
    if (geteuid() != 0) {
        why = "raw sockets need root";
        return false;
    }
    return enter_private_loopback_net(why);
}
