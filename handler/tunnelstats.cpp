// SPDX-License-Identifier: GPL-2.0-or-later
#include "tunnelstats.h"

gre_stats_t stats;
