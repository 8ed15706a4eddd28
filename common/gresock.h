// SPDX-License-Identifier: GPL-2.0-or-later
// Options every raw socket that sends a call's GRE packets carries, whoever
// opens it (the handler for its own call, the demultiplexer for all).
#pragma once

// Sets them on s; failures are logged, and the socket stays usable.
void gre_socket_sending_options(int s);
