// The JSON bodies of the batch /read and /write requests, written in one pass
// into one reserved string.
#pragma once

#include "edge/common/json_string.h"
#include "edge/gateway/gateway_client.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarnel::edge {

// {"connection_id":id,"addresses":[...]}
std::string readManyBody(const std::string& connectionId, const std::vector<std::string>& addresses);

// {"connection_id":id,"writes":[{"address":..,"value":..},...]}
std::string writeManyBody(const std::string& connectionId, const std::vector<WriteRequestItem>& writes);

}  // namespace tarnel::edge
