#include "int_conversion.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace brevmark {

std::uint32_t to_int_value(const JsonValue& value) {
    if (value.is_negative()) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value.as_negative()));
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
        return std::signbit(d) ? -inf : inf;
    }
    if (magnitude > static_cast<double>(FLT_MAX)) return std::signbit(d) ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(d);
}

}  // namespace brevmark
