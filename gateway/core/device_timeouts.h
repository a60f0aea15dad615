// The timeouts every driver with a link gives its client: the request
// timeout with the protocol's default, and the idle time after which an
// unused link closes.
#pragma once

#include <chrono>

namespace tarnel {

// `given`, or `fallback` when `given` is zero or negative.
inline std::chrono::nanoseconds requestTimeoutOr(std::chrono::nanoseconds given, std::chrono::nanoseconds fallback) {
    return given > given.zero() ? given : fallback;
}

// Twice the request timeout, at least 10 s; a doubling past the largest
// duration stays at the largest.
inline std::chrono::nanoseconds idleCloseAfter(std::chrono::nanoseconds requestTimeout) {
    constexpr std::chrono::nanoseconds kFloor = std::chrono::seconds(10);
    if (requestTimeout > std::chrono::nanoseconds::max() / 2) return std::chrono::nanoseconds::max();
    return 2 * requestTimeout > kFloor ? 2 * requestTimeout : kFloor;
}

}  // namespace tarnel
