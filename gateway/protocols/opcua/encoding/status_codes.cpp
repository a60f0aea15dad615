// Status codes as text, looked up in the standard's table sorted by code.
#include "protocols/opcua/encoding/status_codes.h"

#include <algorithm>

#include <fmt/format.h>

#include "protocols/opcua/encoding/status_code_table.h"

namespace tarnel::opcua {

namespace {

// Binary search, so the table must stay sorted by ascending code. lower_bound stops at the first
// entry not below the code, which may be a different one, hence the equality test.
const StatusCodeInfo* find(StatusCode code) {
    const auto table = statusCodeTable();
    const auto it = std::lower_bound(table.begin(), table.end(), code,
                                     [](const StatusCodeInfo& e, StatusCode c) { return e.code < c; });
    return it != table.end() && it->code == code ? &*it : nullptr;
}

}  // namespace

std::string statusText(StatusCode code) {
    const StatusCodeInfo* info = find(code);
    // The match is on all 32 bits: 0x80340001 does not find the entry for 0x80340000.
    if (!info) return fmt::format("0x{:X}", code);
    std::string name(info->name);
    name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
    return fmt::format("{} Status{} (0x{:X})", info->description, name, code);
}

}  // namespace tarnel::opcua
