// The JSON records the library exchanges with its callers. MetricJson is one
// metric as the caller writes it for encoding (and as decoding shows it).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json_value.h"

namespace brevmark {

struct MetricJson {
    // When read by read_metrics_json, valid until the sink returns.
    std::optional<std::string_view> name;
    std::optional<std::uint64_t> alias;
    std::optional<std::uint32_t> datatype;
    std::optional<JsonValue> value;  // absent for a missing or null value
};

// Reads a list of metrics: a JSON array whose elements are objects with the
// optional keys name, alias, datatype and value (other keys ignored, no key
// twice in one element), or arrays of exactly those four items. Each metric
// goes to sink as soon as its element closes. Returns an empty text on
// success, otherwise the problem with its line and column; metrics already
// handed to sink are then to be discarded.
std::string read_metrics_json(std::string_view text, const std::function<void(MetricJson&)>& sink);

}  // namespace brevmark
