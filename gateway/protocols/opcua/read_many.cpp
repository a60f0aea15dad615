// Reading the Value attribute of many nodes: one Read call per slice of
// the server's MaxNodesPerRead, each node's result mapped as Read maps it.
#include <fmt/format.h>

#include "core/client_presence.h"
#include "protocols/opcua/batch_plan.h"
#include "protocols/opcua/encoding/node_id_text.h"
#include "protocols/opcua/item_results.h"
#include "protocols/opcua/opcua.h"

namespace tarnel::opcua {

std::vector<ReadResult> OpcUaDriver::ReadMany(std::span<const std::string> addresses) {
    std::vector<ReadResult> out(addresses.size());
    if (addresses.empty()) return out;
    std::shared_ptr<Client> c;
    if (Error err = session(c)) {
        for (ReadResult& r : out) r = readFailed(err);
        return out;
    }

    // The items that go out, and their nodes; the others fail here.
    std::vector<std::size_t> sent;
    std::vector<ReadValueId> nodes;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        NodeId node;
        if (Error err = parseNodeId(addresses[i], node)) {
            out[i] = readFailed(
                Error::failure(fmt::format("failed to parse Node ID '{}': {}", addresses[i], err.text())));
            continue;
        }
        sent.push_back(i);
        nodes.push_back(ReadValueId{std::move(node), kAttributeValue});
    }
    if (nodes.empty()) return out;

    // Why the items not yet sent never will be; empty while all goes well.
    OperationLimits limits;
    Error stop = batchLimits(c, kReadError, limits);

    for (const CallSlice& s : sliceEvenly(nodes.size(), limits.nodesPerRead)) {
        if (!stop && !clientStillWaiting()) stop = Error::failure(std::string(kClientGoneText));
        if (stop) {
            for (std::size_t k = 0; k < s.count; ++k) out[sent[s.first + k]] = readFailed(stop);
            continue;
        }
        const std::vector<ReadValueId> part(nodes.begin() + static_cast<std::ptrdiff_t>(s.first),
                                            nodes.begin() + static_cast<std::ptrdiff_t>(s.first + s.count));
        std::vector<DataValue> results;
        if (Error err = c->Read(part, 0, Timestamps::Source, results)) {
            markLost(c);
            for (std::size_t k = 0; k < s.count; ++k) out[sent[s.first + k]] = readFailed(err.wrap(kReadError));
            stop = notSent(kReadError, err);
            continue;
        }
        for (std::size_t k = 0; k < s.count; ++k) {
            out[sent[s.first + k]] =
                k < results.size() ? readAnswer(results[k]) : readFailed(Error::failure(std::string(kNoReadResult)));
        }
    }
    return out;
}

}  // namespace tarnel::opcua
