// Sparkplug B metric datatype names and their codes, as a metric's `type`
// names them in the settings file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnel::edge {

// The code of a datatype name (Int8 … DataSet), matched without regard to
// case; nothing for any other name.
std::optional<std::uint32_t> sparkplugTypeCode(std::string_view name);

// The name of a code 1..16 (spelled as in sparkplugTypeNames); empty for any
// other code.
std::string_view sparkplugTypeName(std::uint32_t code);

// All accepted names joined by ", ", for error texts.
std::string_view sparkplugTypeNames();

}  // namespace tarnel::edge
