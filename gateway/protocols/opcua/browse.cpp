// Browsing through the driver: the node id text, the session, the server's
// limits on Browse requests and continuation points (read once per
// session), then the walk.
#include <fmt/format.h>

#include "core/client_presence.h"
#include "protocols/opcua/browse_walk.h"
#include "protocols/opcua/client/texts.h"
#include "protocols/opcua/encoding/node_id_text.h"
#include "protocols/opcua/encoding/node_ids.h"
#include "protocols/opcua/item_results.h"
#include "protocols/opcua/opcua.h"

namespace tarnel::opcua {
namespace {

// Nodes of one Browse request when the server names no lower limit: each
// may leave a continuation point open until the walk follows it.
constexpr std::size_t kNodesPerBrowse = 100;

}  // namespace

Error OpcUaDriver::browseLimits(const std::shared_ptr<Client>& c, BrowseLimits& out) {
    {
        std::lock_guard lock(mu);
        if (client_ == c && browseLimits_) {
            out = *browseLimits_;
            return {};
        }
    }
    OperationLimits ops;
    if (Error err = batchLimits(c, "OPC UA Read error", ops)) return err;
    BrowseLimits limits;
    limits.nodesPerRead = ops.nodesPerRead;
    limits.nodesPerBrowse = kNodesPerBrowse;
    std::vector<DataValue> results;
    Error err = c->Read({ReadValueId{NodeId::numericId(ids::Server_ServerCapabilities_OperationLimits_MaxNodesPerBrowse),
                                     kAttributeValue},
                        ReadValueId{NodeId::numericId(ids::Server_ServerCapabilities_MaxBrowseContinuationPoints),
                                    kAttributeValue}},
                       0, Timestamps::Neither, results);
    if (err && !text::isServiceFailure(err, "Read")) {
        markLost(c);
        return err.wrap(kReadError);
    }
    if (!err) {
        for (const DataValue& v : results) {
            if (std::size_t n = advertisedLimit(v); n > 0) limits.nodesPerBrowse = std::min(limits.nodesPerBrowse, n);
        }
    }
    out = limits;
    std::lock_guard lock(mu);
    if (client_ == c) browseLimits_ = limits;
    return {};
}

BrowseAnswer OpcUaDriver::Browse(const BrowseQuery& query) {
    BrowseAnswer answer;
    NodeId start;
    if (Error err = parseNodeId(query.nodeId, start)) {
        answer.err = Error::failure(fmt::format("failed to parse Node ID '{}': {}", query.nodeId, err.text()));
        answer.badRequest = true;
        return answer;
    }
    std::shared_ptr<Client> c;
    if (Error err = session(c)) {
        answer.err = err;
        return answer;
    }
    BrowseLimits limits;
    if (Error err = browseLimits(c, limits)) {
        answer.err = err;
        return answer;
    }
    if (!clientStillWaiting()) {
        answer.err = Error::failure(std::string(kClientGoneText));
        return answer;
    }
    WalkResult walk = walkAddressSpace(*c, start, query, limits);
    if (walk.callFailed) markLost(c);
    return std::move(walk.answer);
}

}  // namespace tarnel::opcua
