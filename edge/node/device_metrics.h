// What the node knows of one device's metrics: the last published value,
// quality and type of each, and which of them a scan changed.
#pragma once

#include "edge/config/edge_config.h"
#include "edge/gateway/gateway_client.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::edge {

struct MetricState {
    MetricSettings settings;
    std::optional<std::uint32_t> datatype;  // configured, else learned from the first good reading
    bool read = false;                      // a reading (good or bad) has been taken
    bool good = false;
    bool recovered = false;                 // the last change turned bad into good
    boost::json::value value;               // the last published value; null while bad
    std::uint64_t readAt = 0;               // when that value was read (ms since the epoch)
};

// The Sparkplug datatype a gateway data-type name maps to.
std::uint32_t datatypeOfReading(std::string_view gatewayType);

class DeviceMetrics {
public:
    explicit DeviceMetrics(const std::vector<MetricSettings>& metrics);

    const std::vector<std::string>& addresses() const { return addresses_; }
    const std::vector<MetricState>& metrics() const { return metrics_; }
    // The index of the metric called `name`, if any.
    std::optional<std::size_t> find(std::string_view name) const;

    struct Changes {
        std::vector<std::size_t> changed;  // indexes, in configured order
        bool typeLearned = false;          // a metric's type became known by this scan
    };
    // Takes one scan's readings (one per metric, in order); `only` limits it to
    // those indexes (a read-back), else every metric.
    Changes apply(const std::vector<ReadItem>& items, std::uint64_t readAt,
                  const std::vector<std::size_t>* only = nullptr);

    // Metric objects, as a JSON array text, of every metric (a birth) or of
    // the given ones (data), each with the time it was read.
    std::string birthMetrics(std::uint64_t now) const;
    std::string dataMetrics(const std::vector<std::size_t>& which, bool historical) const;

private:
    std::vector<MetricState> metrics_;
    std::vector<std::string> addresses_;
};

}  // namespace tarnel::edge
