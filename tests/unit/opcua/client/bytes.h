// Byte tables for the tests: hex text to bytes, and concatenation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnel::opcua::testing {

// "48 45 4C" -> {0x48, 0x45, 0x4C}; blanks and line breaks are ignored.
inline std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::vector<std::uint8_t> ascii(const std::string& text) { return {text.begin(), text.end()}; }

template <typename... Parts>
std::vector<std::uint8_t> cat(const Parts&... parts) {
    std::vector<std::uint8_t> out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

}  // namespace tarnel::opcua::testing
