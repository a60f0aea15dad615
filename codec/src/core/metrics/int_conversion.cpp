/*
 * Converts JSON values to the numeric and boolean members of protobuf messages, with a zero or
 * false result for a value of the wrong kind instead of an error. write_scalar_value picks the
 * conversion by datatype code and leaves other codes to its caller.
 */
#include "int_conversion.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "../../sparkplug_b/datatype_codes.h"
#include "../../sparkplug_b/wire_writer.h"

namespace brevmark {

std::uint32_t to_int_value(const JsonValue& value) {
    // Widening to 64 bits first and then cutting keeps the low half: -1 gives 4294967295.
    if (value.is_negative()) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value.as_negative()));
    // Larger values wrap, so 4294967301 gives 5, but from 2^63 on the result is 0.
    if (value.is_unsigned() && value.as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::uint32_t>(value.as_unsigned());
    }
    return 0;
}

std::uint64_t to_long_value(const JsonValue& value) {
    if (value.is_negative()) return static_cast<std::uint64_t>(value.as_negative());
    if (value.is_unsigned()) return value.as_unsigned();
    return 0;
}

float to_float_value(const JsonValue& value) {
    if (!value.is_number()) return 0.0f;
    double d = value.number_as_double();
    // Halfway between FLT_MAX and 2^128 rounds to infinity; everything above
    // FLT_MAX below that rounds to FLT_MAX. Converting such doubles directly
    // is undefined, so both are spelt out.
    constexpr double kInfinityThreshold = 0x1.ffffffp127;
    double magnitude = std::fabs(d);
    if (magnitude >= kInfinityThreshold) {
        constexpr float inf = std::numeric_limits<float>::infinity();
        // The sign is taken from d because the comparison used its magnitude.
        return std::signbit(d) ? -inf : inf;
    }
    if (magnitude > static_cast<double>(FLT_MAX)) return std::signbit(d) ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(d);
}

char* write_scalar_value(char* p, std::uint32_t int_field, std::uint32_t code, const JsonValue& value) {
    using namespace sparkplug_b;
    switch (code) {
        case datatype::kInt8:
        case datatype::kInt16:
        case datatype::kInt32:
        case datatype::kUInt8:
        case datatype::kUInt16:
        case datatype::kUInt32:
            return write_uint(p, int_field, to_int_value(value));
        case datatype::kInt64:
        case datatype::kUInt64:
        case datatype::kDateTime:
            // The offset follows the member order: int_field 10 puts a long in field 11, and
            // int_field 3 puts it in field 4.
            return write_uint(p, int_field + 1, to_long_value(value));
        case datatype::kFloat:
            return write_float(p, int_field + 2, to_float_value(value));
        case datatype::kDouble:
            return write_double(p, int_field + 3, value.is_number() ? value.number_as_double() : 0.0);
        case datatype::kBoolean:
            return write_bool(p, int_field + 4, value.is_bool() && value.as_bool());
        default:
            // Tells the caller that nothing was written and that the value needs another member,
            // such as text.
            return nullptr;
    }
}

}  // namespace brevmark
