// The general reading of a list of metrics, for encoding: any valid JSON
// text, each metric handed over as its element closes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "json_records.h"
#include "metric_extra_keys.h"

namespace brevmark {

// Reads a list of metrics: a JSON array whose elements are objects with the
// optional keys name, alias, datatype and value (other keys ignored, no key
// twice in one element), or arrays of exactly those four items. Each metric
// goes to sink as soon as its element closes. Returns an empty text on
// success, otherwise the problem with its line and column; metrics already
// handed to sink are then to be discarded. With MetricKeys::Extended the
// keys timestamp, is_historical, is_transient and properties are read too
// (see MetricJson); a properties that is neither null nor an object of
// {"type":code,"value":…} objects then rejects the text.
std::string read_metrics_json(std::string_view text, const std::function<void(MetricJson&)>& sink,
                              MetricKeys keys = MetricKeys::Four);

}  // namespace brevmark
