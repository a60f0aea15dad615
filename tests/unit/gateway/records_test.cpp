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
        // Absurd values saturate instead of wrapping to a negative duration.
        {INT64_MAX, 0, std::chrono::nanoseconds(INT64_MAX)},
        {0, INT64_MAX, std::chrono::nanoseconds(INT64_MAX)},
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
