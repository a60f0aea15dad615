// The keys a metric element may carry beyond name, alias, datatype and
// value, read only for the extended encoding: timestamp, is_historical,
// is_transient and properties. Any other key stays ignored.
#pragma once

#include <string_view>

namespace brevmark {

// Whether a metrics list is read with the four keys alone or with the
// extra keys too.
enum class MetricKeys { Four, Extended };

enum class MetricExtra { None, Timestamp, IsHistorical, IsTransient, Properties };

// The extra key a metric's key names, or None.
inline MetricExtra metric_extra_of(std::string_view key) {
    if (key == "timestamp") return MetricExtra::Timestamp;
    if (key == "is_historical") return MetricExtra::IsHistorical;
    if (key == "is_transient") return MetricExtra::IsTransient;
    if (key == "properties") return MetricExtra::Properties;
    return MetricExtra::None;
}

}  // namespace brevmark
