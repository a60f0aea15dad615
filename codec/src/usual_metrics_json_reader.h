// The fast reading of the usual metrics lists, for encoding: the outcome of
// read_metrics_json without the general parser, or false to leave the text
// to it.
#pragma once

#include <functional>
#include <string_view>

#include "json_records.h"

namespace brevmark {

// The same reading as read_metrics_json for the usual lists, several times
// faster, without the general parser. Returns false when the text holds
// anything it leaves to read_metrics_json: a string with an escape, a number
// of more than 18 digits, more than 3 exponent digits or beyond the double
// range, nesting beyond 100 levels, and every text read_metrics_json
// refuses. Metrics already handed to sink are then to be discarded and the
// text read with read_metrics_json.
bool read_usual_metrics_json(std::string_view text, const std::function<void(MetricJson&)>& sink);

}  // namespace brevmark
