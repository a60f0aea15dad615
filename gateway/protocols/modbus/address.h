// The Modbus address grammar: "keyword:address" or "keyword:address:parameter"
// turned into the record that read and write execution work from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnel::modbus {

// Prefix and DataType name the grammar's own constants (or literals, in
// records made by hand): views that never own their text.
struct ParsedAddress {
    std::string_view Prefix;    // "coil", "discrete", "hr" or "ir"
    std::string_view DataType;  // "boolean", "block", "uint16", "float32", ...
    std::uint16_t Address = 0;
    std::uint16_t Length = 1;
    std::uint8_t BitIndex = 0;
    bool IsBlockRead = false;

    friend bool operator==(const ParsedAddress&, const ParsedAddress&) = default;
};

// Pure: no state, no I/O. On failure `out` is left unchanged.
Error ParseAddress(std::string_view text, ParsedAddress& out);

// Every keyword the grammar knows, lower case.
std::vector<std::string_view> keywords();

}  // namespace tarnel::modbus
