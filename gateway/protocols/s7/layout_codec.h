// A value and the bytes of its layout in a data block, most significant
// first: what a read answers for the bytes it got, and what a write sends.
#pragma once

#include <cstdint>
#include <string>

#include "core/value.h"
#include "protocols/s7/address.h"
#include "util/error.h"

namespace tarnel::s7 {

// The value at `bytes` (layoutSize(a.layout) of them) and its datatype name.
Value decodeValue(const ParsedAddress& a, const std::uint8_t* bytes, std::string& dataType);

// The bytes of `value` for a DBD, DBW or DBB address, or the coercion's
// refusal; DBX is written bit by bit and refused here.
Error encodeValue(const ParsedAddress& a, const Value& value, std::uint8_t* out);

}  // namespace tarnel::s7
