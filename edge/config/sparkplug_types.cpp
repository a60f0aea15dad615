/*
 * Converts datatype names to numeric codes and back through one table in which a name's position
 * fixes its code, so inserting or reordering entries changes the codes. The list used in error
 * texts is a separate literal that must be edited together with that table.
 */
#include "edge/config/sparkplug_types.h"

#include <array>

namespace tarnel::edge {
namespace {

// Index + 1 is the code.
constexpr std::array<std::string_view, 16> kNames = {
    "Int8",  "Int16",  "Int32",   "Int64",    "UInt8", "UInt16", "UInt32", "UInt64",
    "Float", "Double", "Boolean", "String",   "DateTime", "Text", "UUID",  "DataSet",
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

std::optional<std::uint32_t> sparkplugTypeCode(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (sameIgnoringCase(kNames[i], name)) return static_cast<std::uint32_t>(i + 1);
    return std::nullopt;
}

std::string_view sparkplugTypeName(std::uint32_t code) {
    // Zero has to be refused before the subtraction below, where it would wrap to a huge index;
    // code 16 reads the last entry.
    if (code < 1 || code > kNames.size()) return {};
    return kNames[code - 1];
}

std::string_view sparkplugTypeNames() {
    return "Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float, Double, Boolean, "
           "String, DateTime, Text, UUID, DataSet";
}

}  // namespace tarnel::edge
