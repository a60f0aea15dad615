// Compact JSON text: no whitespace, object members in key order, integers in
// decimal, doubles in their shortest exact form, strings with minimal escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json_value.h"

namespace brevmark {

void write_json_null(std::string& out);
void write_json_bool(std::string& out, bool b);
void write_json_unsigned(std::string& out, std::uint64_t u);
void write_json_signed(std::string& out, std::int64_t i);
// A finite double: plain decimal for a decimal exponent from -5 to 15 (whole
// numbers keep ".0"), otherwise mantissa, "e", sign and exponent. A
// non-finite double is written as null.
void write_json_double(std::string& out, double d);
void write_json_string(std::string& out, std::string_view s);
void write_json_value(std::string& out, const JsonValue& value);

// The compact JSON text of a value, except that a string gives its own text
// without quotes or escapes. This is how non-string values become String
// metrics and cells.
std::string compact_text(const JsonValue& value);

}  // namespace brevmark
