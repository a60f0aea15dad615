// Deadlines of the transport layer: points on the monotonic clock.
#pragma once

#include <chrono>

namespace tarnel::transport {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadlineAfter(std::chrono::nanoseconds d) { return Clock::now() + d; }

}  // namespace tarnel::transport
