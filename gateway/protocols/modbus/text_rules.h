// Small text helpers of the address grammar: white-space trimming, lower
// casing and base-10 integers, with the rules the grammar documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::modbus::text {

// Removes leading and trailing white space (ASCII and the Unicode space
// characters, UTF-8 encoded).
std::string_view trimSpace(std::string_view s);

// Lower case of ASCII, Latin-1, Greek and Cyrillic capitals; other bytes unchanged.
std::string toLower(std::string_view s);

// Optional sign and decimal digits only; nothing when malformed or outside
// the signed 64-bit range.
std::optional<std::int64_t> parseInt(std::string_view s);

}  // namespace tarnel::modbus::text
