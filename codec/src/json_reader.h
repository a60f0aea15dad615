// Reading one JSON value from UTF-8 text: standard JSON, numbers classified
// as unsigned, negative or double, at most 127 levels of arrays and objects,
// the last of a repeated key winning, only whitespace after the value.
#pragma once

#include <string>
#include <string_view>

#include "json_value.h"

namespace brevmark {

struct JsonReadOptions {
    // Objects at this nesting level (the outermost array or object is level 1)
    // must not repeat a key; 0 turns the check off.
    int unique_keys_level = 0;
};

struct JsonReadResult {
    JsonValue value;
    std::string error;  // empty on success; names the problem, line and column
    bool ok() const { return error.empty(); }
};

constexpr int kJsonMaxDepth = 127;

JsonReadResult read_json(std::string_view text, const JsonReadOptions& options = {});

}  // namespace brevmark
