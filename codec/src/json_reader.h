// Reading one JSON value from UTF-8 text: standard JSON, numbers classified
// as unsigned, negative or double, at most 127 levels of arrays and objects,
// the last of a repeated key winning, only whitespace after the value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json_value.h"

namespace brevmark {

struct JsonReadResult {
    JsonValue value;
    std::string error;  // empty on success; names the problem, line and column
    bool ok() const { return error.empty(); }
};

constexpr int kJsonMaxDepth = 127;

JsonReadResult read_json(std::string_view text);

// "line L column C" of a byte offset in text.
std::string text_position(std::string_view text, std::size_t offset);

}  // namespace brevmark
