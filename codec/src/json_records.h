// The JSON records the library exchanges with its callers. MetricJson is one
// metric as the caller writes it for encoding (and as decoding shows it).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "json_value.h"

namespace brevmark {

// The members of an object as (key, value) sorted by key, keys unique (of a
// repeated key the last given), viewing what holds them.
using JsonRow = std::vector<std::pair<std::string_view, const JsonValue*>>;

// Sorts a row's members by key, keeping of a repeated key the last given.
void normalize_row(JsonRow& row);

struct MetricJson {
    // When read by read_metrics_json, valid until the sink returns.
    std::optional<std::string_view> name;
    std::optional<std::uint64_t> alias;
    std::optional<std::uint32_t> datatype;
    std::optional<JsonValue> value;  // absent for a missing or null value
    // Instead of value, for a DataSet metric (datatype 16) whose value is a
    // list of objects holding only strings, numbers, booleans and nulls:
    // the objects as rows, read without building them.
    const std::vector<JsonRow>* rows = nullptr;
    // Read only for the extended encoding (MetricKeys::Extended): the
    // metric's own timestamp when given as an unsigned integer, the two
    // flags when given as booleans, and properties when given as an object
    // that passed property_set_problem.
    std::optional<std::uint64_t> timestamp;
    std::optional<bool> is_historical;
    std::optional<bool> is_transient;
    std::optional<JsonValue> properties;
};

}  // namespace brevmark
