// The timeouts both Modbus drivers give their client: the shared policy
// with the Modbus default of 5 s.
#pragma once

#include <chrono>

#include "core/device_timeouts.h"

namespace tarnel::modbus {

inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(5);

// The request timeout: the given one, or 5 s when it is zero or negative.
inline std::chrono::nanoseconds requestTimeout(std::chrono::nanoseconds t) { return requestTimeoutOr(t, kDefaultTimeout); }

// The idle time after which the client closes an unused link: 10 s, or
// twice the request timeout when that is longer.
inline std::chrono::nanoseconds idleTimeout(std::chrono::nanoseconds timeout) {
    return idleCloseAfter(requestTimeout(timeout));
}

}  // namespace tarnel::modbus
