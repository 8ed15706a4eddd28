// SPDX-License-Identifier: GPL-2.0-or-later
// Raw-socket tests run in a network namespace of their own with only
// loopback up, so that nothing they send leaves the test process.
#pragma once

#include <string>

// Moves the test process into that namespace on its first call; later calls
// return at once.  False (with the reason in why) when it cannot be done.
bool enter_private_loopback_net(std::string &why);

// The same for a test of raw sockets, which also needs root: false with
// why set when the test cannot run here.
bool enter_raw_socket_net(std::string &why);
