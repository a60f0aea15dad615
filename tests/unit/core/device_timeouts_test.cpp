// The device-timeout policy: the request timeout with a protocol's default
// and the idle close, at twice the request timeout with a floor of 10 s and
// no overflow.
#include <gtest/gtest.h>

#include "core/device_timeouts.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

TEST(DeviceTimeouts, RequestAndIdle) {
    constexpr auto kMax = std::chrono::nanoseconds::max();
    struct Case {
        std::chrono::nanoseconds given;
        std::chrono::nanoseconds fallback;
        std::chrono::nanoseconds request;
        std::chrono::nanoseconds idle;
    } cases[] = {
        {0ns, 5s, 5s, 10s},
        {-1s, 5s, 5s, 10s},
        {0ns, 10s, 10s, 20s},
        {250ms, 5s, 250ms, 10s},
        {5s, 10s, 5s, 10s},
        {8s, 5s, 8s, 16s},
        {24h, 5s, 24h, 48h},
        {kMax / 2, 5s, kMax / 2, kMax - 1ns},
        {kMax / 2 + 1ns, 5s, kMax / 2 + 1ns, kMax},
        {kMax, 5s, kMax, kMax},
    };
    for (const Case& c : cases) {
        const auto request = requestTimeoutOr(c.given, c.fallback);
        EXPECT_EQ(request, c.request) << c.given.count();
        EXPECT_EQ(idleCloseAfter(request), c.idle) << c.given.count();
    }
}

}  // namespace
}  // namespace tarnel
