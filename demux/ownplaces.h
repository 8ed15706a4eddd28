// SPDX-License-Identifier: GPL-2.0-or-later
// The "own socket" places: calls that receive on a raw GRE socket of their
// own while they are busy.  Each such socket costs every arriving GRE packet
// a look in the kernel, so their number is bounded in total, and one client
// address may hold only a share of them, so that a source with many busy
// calls cannot shut the others out.  The calls that hold places are the ones
// the demultiplexer's socket filter leaves out.
#pragma once

#include "grefilter.h"

// Most places there can be.
constexpr int OWN_PLACES_MAX = GRE_FILTER_MAX_EXCLUDED;

// Empties the places: total of them (0 turns the hybrid off), at most
// per_client held by one client address.  Both are clamped to
// 0..OWN_PLACES_MAX, per_client to at least 1.
void own_places_init(int total, int per_client);
// The share of total one client address may hold by default: an eighth,
// at least one.
int own_places_default_per_client(int total);
// Gives call a place: false when every place is taken, when its client
// holds its share, or when it holds one already.
bool own_places_take(gre_call call);
// Gives call's place back; nothing when it holds none.
void own_places_give(gre_call call);
bool own_places_held(gre_call call);
int own_places_count();
int own_places_total();
// The calls holding places, own_places_count() of them, in no fixed order.
const gre_call *own_places_calls();
