#include "api/records.h"

#include <algorithm>
#include <limits>

namespace tarnel {
namespace {

// n units of `unitNs` nanoseconds, saturating instead of wrapping for
// absurdly large requests.
std::chrono::nanoseconds saturated(std::int64_t n, std::int64_t unitNs) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    if (n > max / unitNs) return std::chrono::nanoseconds(max);
    return std::chrono::nanoseconds(n * unitNs);
}

}  // namespace

std::chrono::nanoseconds normalisedTimeout(const ConnectReq& req) {
    constexpr std::int64_t ms = 1'000'000;
    constexpr std::int64_t s = 1'000'000'000;
    std::chrono::nanoseconds t = std::chrono::nanoseconds::zero();
    if (req.TimeoutMs >= 1) {
        t = saturated(req.TimeoutMs, ms);
    } else if (req.Timeout >= 1) {
        t = req.Timeout < 100 ? saturated(req.Timeout, s) : saturated(req.Timeout, ms);
    }
    // Capped before any deadline arithmetic, so no sum made from it overflows.
    return std::min(t, kMaxTimeout);
}

}  // namespace tarnel
