// Small text helpers of the address grammars and value coercions:
// white-space trimming, letter case and base-10 integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnel::text {

// Removes leading and trailing white space (ASCII and the Unicode space
// characters, UTF-8 encoded).
std::string_view trimSpace(std::string_view s);

// Lower case of ASCII, Latin-1, Greek and Cyrillic capitals; other bytes unchanged.
std::string toLower(std::string_view s);

// Upper case of the same letters; other bytes unchanged.
std::string toUpper(std::string_view s);

// Optional sign and decimal digits only; nothing when malformed or outside
// the signed 64-bit range.
std::optional<std::int64_t> parseInt(std::string_view s);

// Like parseInt, with the reason in an error: `parsing "x": invalid syntax`
// or `parsing "x": value out of range`.
Error parseIntText(std::string_view s, std::int64_t& out);

}  // namespace tarnel::text
