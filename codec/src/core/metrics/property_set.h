// A metric's properties, given as a JSON object of key to
// {"type":code,"value":…}, to the body of a Sparkplug B PropertySet.
#pragma once

#include <string>

#include "../../json_value.h"

namespace brevmark {

// Empty when properties is an object whose every member is an object with
// a type that is an integer from 0 to 4294967295, null or absent; otherwise
// what is wrong with it.
std::string property_set_problem(const JsonValue& properties);

// Appends the encoded body of the PropertySet for properties, which passed
// property_set_problem: every key, then every value, in the order the
// object holds its members (ascending byte order of the keys). Each value
// carries its type (when given), is_null, and the member its type selects,
// converted as a metric value of that datatype is: int_value for 1, 2, 3,
// 5, 6, 7; long_value for 4, 8, 13; float_value for 9; double_value for
// 10; boolean_value for 11; string_value with the compact text of the value
// for every other code and for no type. A missing or null value gives
// is_null true and no member.
void put_property_set_body(const JsonValue& properties, std::string& out);

}  // namespace brevmark
