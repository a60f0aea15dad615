// Walking an OPC UA address space for /browse: the forward hierarchical
// references of a node (subtypes included), level by level down to the
// asked depth, each node listed once, in the server's order, up to a cap.
// Continuation points are followed with BrowseNext and always released,
// whether the walk ends, hits the cap or fails. Then one batched Read gives
// the variables their data type and whether the user may write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/browser.h"
#include "protocols/opcua/client/client.h"

namespace tarnel::opcua {

struct BrowseLimits {
    std::size_t nodesPerBrowse = 100;  // nodes of one Browse request (and open continuation points)
    std::size_t nodesPerRead = 1000;   // nodes of one Read request
};

struct WalkResult {
    BrowseAnswer answer;
    // A service call failed in transport or was refused whole: the session
    // may be gone.
    bool callFailed = false;
};

WalkResult walkAddressSpace(Client& client, const NodeId& start, const BrowseQuery& query, const BrowseLimits& limits);

// "Object", "Variable", ... for a NodeClass value.
std::string nodeClassName(std::uint32_t nodeClass);
// The name of a built-in type's id (1 Boolean ... 25 DiagnosticInfo); empty
// for any other id.
std::string builtinTypeName(std::uint32_t id);

}  // namespace tarnel::opcua
