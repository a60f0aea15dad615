// Wall-clock time in milliseconds since the epoch, as Sparkplug timestamps are.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnel::edge {

inline std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace tarnel::edge
