// The JSON records the library exchanges with its callers: MetricJson, one
// metric as the caller writes it for encoding, and the field names of the
// decoded document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.h"
#include "result.h"

namespace brevmark {

struct MetricJson {
    std::optional<std::string> name;
    std::optional<std::uint64_t> alias;
    std::optional<std::uint32_t> datatype;
    std::optional<JsonValue> value;  // absent for a missing or null value
};

// Reads a list of metrics: a JSON array whose elements are objects with the
// optional keys name, alias, datatype and value (unknown keys ignored, no key
// twice), or arrays of exactly those four items. Failure texts name the
// problem and, for JSON syntax, its line and column.
Result<std::vector<MetricJson>> read_metrics_json(std::string_view text);

}  // namespace brevmark
