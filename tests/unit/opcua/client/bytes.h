// Byte tables for the tests: hex text to bytes (shared with the encoding
// tests), text as bytes, and concatenation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../encoding/hex.h"  // hex(): "48 45 4C" -> {0x48, 0x45, 0x4C}

namespace tarnel::opcua::testing {

inline std::vector<std::uint8_t> ascii(const std::string& text) { return {text.begin(), text.end()}; }

template <typename... Parts>
std::vector<std::uint8_t> cat(const Parts&... parts) {
    std::vector<std::uint8_t> out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

}  // namespace tarnel::opcua::testing
