// What a written value becomes for the layout it is written to. Numbers,
// numeric text and booleans are taken where they make sense; anything else
// is refused with a text naming the value. Pure functions.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "util/error.h"

namespace tarnel::s7 {

// true, false, 1, 0, and the texts "true", "false", "1", "0" in any case.
Error coerceBool(const Value& value, bool& out);
// 0 to 255; fractions are cut toward zero.
Error coerceByte(const Value& value, std::uint8_t& out);
// -32768 to 65535, kept as the low 16 bits: the signed and the unsigned
// reading of a word give the same bytes.
Error coerceInt16(const Value& value, std::int16_t& out);
// The nearest single-precision number; numbers beyond its range become
// infinities, texts beyond it are refused.
Error coerceFloat32(const Value& value, float& out);

}  // namespace tarnel::s7
