// The server's operation limits that cut batches into service calls: how
// they are asked for (the Value of MaxNodesPerRead and MaxNodesPerWrite
// under Server.ServerCapabilities.OperationLimits) and what the answer
// means. Pure functions.
#pragma once

#include <cstddef>
#include <vector>

#include "protocols/opcua/batch_plan.h"
#include "protocols/opcua/client/client.h"

namespace tarnel::opcua {

struct OperationLimits {
    std::size_t nodesPerRead = kDefaultNodesPerCall;
    std::size_t nodesPerWrite = kDefaultNodesPerCall;
    friend bool operator==(const OperationLimits&, const OperationLimits&) = default;
};

// The nodes of the one Read that asks for both limits, read first, write
// second.
std::vector<ReadValueId> operationLimitsRead();

// The positive integer a limit variable's Value advertises (Good, one
// scalar, UInt32 or another integer type); 0 for anything else.
std::size_t advertisedLimit(const DataValue& value);

// The limits that Read's results give: each the advertised number when its
// result is Good and holds a positive integer, otherwise (no result, a bad
// or uncertain status, no value, 0, another type) the default.
OperationLimits operationLimitsFrom(const std::vector<DataValue>& results);

}  // namespace tarnel::opcua
