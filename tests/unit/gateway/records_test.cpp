#include "api/records.h"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

using namespace std::chrono_literals;

TEST(NormalisedTimeout, Table) {
    const struct {
        std::int64_t timeoutMs, timeout;
        std::chrono::nanoseconds want;
    } cases[] = {
        {250, 0, 250ms},
        {0, 5, 5s},
        {0, 99, 99s},
        {0, 100, 100ms},
        {0, 3, 3s},
        {1, 30, 1ms},
        {-1, -1, 0ns},
        {0, 0, 0ns},
        {-5, 7, 7s},
        {0, 2500, 2500ms},
        // Long and absurd values stop at 24 hours instead of wrapping to a
        // negative duration or overflowing a deadline.
        {86'400'000, 0, 24h},
        {86'400'001, 0, 24h},
        {0, 86'400'001, 24h},
        {INT64_MAX, 0, 24h},
        {0, INT64_MAX, 24h},
    };
    for (const auto& c : cases) {
        ConnectReq req;
        req.TimeoutMs = c.timeoutMs;
        req.Timeout = c.timeout;
        EXPECT_EQ(normalisedTimeout(req), c.want) << c.timeoutMs << " " << c.timeout;
    }
}

}  // namespace
}  // namespace tarnel
