// Symbolic names looked up in the standard's status-code table, which is
// sorted by code.
#include "testkit/status_names.h"

#include <algorithm>

#include "protocols/opcua/encoding/status_code_table.h"

namespace tarnel::opcua {

std::string_view statusName(StatusCode code) {
    const auto table = statusCodeTable();
    const auto it = std::lower_bound(table.begin(), table.end(), code,
                                     [](const StatusCodeInfo& e, StatusCode c) { return e.code < c; });
    return it != table.end() && it->code == code ? it->name : std::string_view();
}

}  // namespace tarnel::opcua
