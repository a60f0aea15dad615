// A latency histogram with fixed buckets, safe to observe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarnel::metrics {

class Histogram {
public:
    // Upper bounds in seconds; one more bucket holds everything above.
    static constexpr std::array<double, 14> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                       0.1,    0.25,  0.5,    1,     2.5,  5,    10};

    // `times` observations of `d` each.
    void observe(std::chrono::nanoseconds d, std::uint64_t times = 1) {
        const double s = std::chrono::duration<double>(d).count();
        std::size_t i = 0;
        while (i < kBounds.size() && s > kBounds[i]) ++i;
        buckets_[i].fetch_add(times, std::memory_order_relaxed);
        sumNanos_.fetch_add(times * static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count()), std::memory_order_relaxed);
    }

    struct Snapshot {
        std::array<std::uint64_t, kBounds.size() + 1> cumulative{};  // observations at or below each bound, then all
        double sumSeconds = 0;
    };
    Snapshot snapshot() const {
        Snapshot s;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < buckets_.size(); ++i) {
            total += buckets_[i].load(std::memory_order_relaxed);
            s.cumulative[i] = total;
        }
        s.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
        return s;
    }

private:
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
    std::atomic<std::uint64_t> sumNanos_{0};
};

}  // namespace tarnel::metrics
