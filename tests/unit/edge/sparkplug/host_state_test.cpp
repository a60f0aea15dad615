/*
 * Checks that host state JSON is accepted only with a boolean online and a non-negative whole
 * timestamp, and that the tracker takes a state only when its time is not before the last one
 * taken.
 */
#include "edge/sparkplug/host_state.h"

#include <gtest/gtest.h>

namespace tarnel::edge {
namespace {

TEST(HostState, ParsesOnlineAndTimestampAndRefusesAnythingElse) {
    auto s = parseHostState(R"({"online":true,"timestamp":1700000000000})");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->online);
    EXPECT_EQ(s->timestamp, 1700000000000u);
    for (const char* bad : {"ONLINE", R"({"online":"true","timestamp":1})", R"({"online":true})",
                            R"({"online":true,"timestamp":-1})", R"({"online":true,"timestamp":1.5})", "[]", ""})
        EXPECT_FALSE(parseHostState(bad)) << bad;
}

TEST(HostState, AMessageOlderThanTheLastOneIsIgnored) {
    HostStateTracker t;
    // Until a first state is taken the host counts as offline.
    EXPECT_FALSE(t.online());
    EXPECT_TRUE(t.take({true, 100}));
    EXPECT_TRUE(t.online());
    EXPECT_FALSE(t.take({false, 99}));  // a stale offline left behind by an older session
    EXPECT_TRUE(t.online());
    EXPECT_TRUE(t.take({false, 100}));  // the same instant counts
    EXPECT_FALSE(t.online());
    EXPECT_TRUE(t.take({true, 200}));
    EXPECT_TRUE(t.online());
}

}  // namespace
}  // namespace tarnel::edge
