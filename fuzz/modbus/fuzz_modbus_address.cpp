// The address grammar on arbitrary text: never crashes, and every accepted
// record keeps the grammar's invariants and parses the same way twice.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "protocols/modbus/address.h"

using tarnel::modbus::ParseAddress;
using tarnel::modbus::ParsedAddress;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The views point at string literals, so they stay valid for as long as these static sets do.
    static const std::set<std::string_view> types = {
        "boolean", "block", "bit", "uint16", "int16", "block-int16", "int32", "int32-swapped", "uint32",
        "uint32-swapped", "float32", "float-swapped", "float-badc", "float-dcba", "double", "double-swapped", "int64",
        "uint64", "string", "string-swapped"};
    static const std::set<std::string_view> prefixes = {"coil", "discrete", "hr", "ir"};

    std::string_view text(reinterpret_cast<const char*>(data), size);
    ParsedAddress a;
    tarnel::Error err = ParseAddress(text, a);
    if (err) {
        // A refused address must come with a message.
        if (err.text().empty()) std::abort();
        return 0;
    }
    if (!types.count(a.DataType) || !prefixes.count(a.Prefix)) std::abort();
    // A bit index selects one of 16 bits, 0 to 15, and may be nonzero only for type bit. Index 3
    // with uint16 aborts, while index 0 passes with every type.
    if (a.BitIndex > 15 || (a.BitIndex != 0 && a.DataType != "bit")) std::abort();
    if (a.IsBlockRead != (a.DataType == "block" || a.DataType == "block-int16")) std::abort();
    ParsedAddress again;
    // The second parse fills a fresh record, so state kept between calls would show up as a
    // difference.
    if (ParseAddress(text, again) || !(again == a)) std::abort();
    return 0;
}
