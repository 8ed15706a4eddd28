// SPDX-License-Identifier: GPL-2.0-or-later
// The Call ID base a taken-over handler's session entry tells: its own
// field, or the block of its call's ID when the field is empty (an older
// handler), or unknown when neither is there.
#include "adopt.h"
#include "handlers.h"
#include "pptpmanager.h"

#include <gtest/gtest.h>

// The manager's program defines this; adopt.cpp looks for handlers running it.
const char *const vantilink_path = "/nonexistent/vantilink";

namespace {

struct base_case {
    const char *name;
    uint32_t call_id_base;
    bool has_call;
    uint16_t own_call_id;
    int want;
};

TEST(adopt, the_base_an_entry_tells)
{
    const base_case cases[] = {
        {"the field", 4096, true, 4100, 4096},
        {"the field, no call yet", 4096, false, 0, 4096},
        {"the field, odd bits dropped", 4099, false, 0, 4096},
        {"no field, the call's block", 0, true, 0x1234, 0x1200},
        {"no field, a call in block 0", 0, true, 5, 0},
        {"no field, no call", 0, false, 0, CALL_ID_BASE_UNKNOWN},
    };
    for (const base_case &c : cases) {
        session_info s{};
        s.call_id_base = c.call_id_base;
        s.has_call = c.has_call;
        s.own_call_id = c.own_call_id;
        EXPECT_EQ(entry_call_id_base(s), c.want) << c.name;
    }
}

} // namespace
