// The last round trips of one connection, for the percentiles a status page
// shows: a ring of the newest kSize durations, safe to use from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnel::metrics {

class RecentRoundTrips {
public:
    static constexpr std::size_t kSize = 1024;

    void add(std::chrono::nanoseconds d) {
        const std::int64_t n = d.count() < 0 ? 0 : d.count();
        std::lock_guard lock(mu_);
        ring_[next_] = n;
        next_ = (next_ + 1) % kSize;
        if (count_ < kSize) ++count_;
    }

    struct Percentiles {
        double p50Ms = 0;
        double p99Ms = 0;
    };
    // Nearest-rank percentiles of the durations held; none before the first.
    std::optional<Percentiles> percentiles() const {
        std::vector<std::int64_t> held;
        {
            std::lock_guard lock(mu_);
            held.assign(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(count_));
        }
        if (held.empty()) return std::nullopt;
        std::sort(held.begin(), held.end());
        const auto rank = [&](std::size_t percent) {
            // The smallest value with at least `percent` % of the values at or below it.
            const std::size_t r = (percent * held.size() + 99) / 100;
            return static_cast<double>(held[r == 0 ? 0 : r - 1]) / 1e6;
        };
        return Percentiles{rank(50), rank(99)};
    }

private:
    mutable std::mutex mu_;
    std::array<std::int64_t, kSize> ring_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

}  // namespace tarnel::metrics
