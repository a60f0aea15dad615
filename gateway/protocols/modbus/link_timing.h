// The timeouts both drivers give their client.
#pragma once

#include <algorithm>
#include <chrono>

namespace tarnel::modbus {

inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(5);

// The request timeout: the given one, or 5 s when it is zero or negative.
inline std::chrono::nanoseconds requestTimeout(std::chrono::nanoseconds t) { return t > t.zero() ? t : kDefaultTimeout; }

// The idle time after which the client closes an unused link: 10 s, or
// twice the request timeout when that is longer.
inline std::chrono::nanoseconds idleTimeout(std::chrono::nanoseconds timeout) {
    return std::max<std::chrono::nanoseconds>(std::chrono::seconds(10), 2 * requestTimeout(timeout));
}

}  // namespace tarnel::modbus
