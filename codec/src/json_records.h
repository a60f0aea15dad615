// The JSON records the library exchanges with its callers. MetricJson is one
// metric as the caller writes it for encoding (and as decoding shows it).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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
};

// Reads a list of metrics: a JSON array whose elements are objects with the
// optional keys name, alias, datatype and value (other keys ignored, no key
// twice in one element), or arrays of exactly those four items. Each metric
// goes to sink as soon as its element closes. Returns an empty text on
// success, otherwise the problem with its line and column; metrics already
// handed to sink are then to be discarded.
std::string read_metrics_json(std::string_view text, const std::function<void(MetricJson&)>& sink);

// The same reading for the usual lists, several times faster, without the
// general parser. Returns false when the text holds anything it leaves to
// read_metrics_json: a string with an escape, a number of more than 18
// digits, more than 3 exponent digits or beyond the double range, nesting
// beyond 100 levels, and every text read_metrics_json refuses. Metrics
// already handed to sink are then to be discarded and the text read with
// read_metrics_json.
bool read_usual_metrics_json(std::string_view text, const std::function<void(MetricJson&)>& sink);

}  // namespace brevmark
