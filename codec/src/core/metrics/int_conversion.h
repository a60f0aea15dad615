// JSON numbers to the integer and float members of Metric and DataSetValue.
#pragma once

#include <cstdint>

#include "../../json_value.h"

namespace brevmark {

// int_value: an integer from -2^63 to 2^63-1 gives its low 32 bits (two's
// complement); anything else gives 0.
std::uint32_t to_int_value(const JsonValue& value);

// long_value: a negative integer gives its 64-bit two's complement and an
// unsigned integer itself, so that every value decoding shows comes back
// unchanged; anything else gives 0.
std::uint64_t to_long_value(const JsonValue& value);

// float_value: any number rounded to the nearest float (beyond the float
// range an infinity); anything else 0.
float to_float_value(const JsonValue& value);

// Writes at p, which has room for 11 bytes, the value member of a number or
// boolean datatype `code`, converted as above. `int_field` is the field
// number of the message's int_value; long_value, float_value, double_value
// and boolean_value follow it (as in Metric, PropertyValue and
// DataSetValue). Returns nullptr, writing nothing, for any other datatype.
char* write_scalar_value(char* p, std::uint32_t int_field, std::uint32_t code, const JsonValue& value);

}  // namespace brevmark
