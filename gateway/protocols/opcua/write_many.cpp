// Writing the Value attribute of many nodes: the numbers' node types
// learned in as few Read calls as the limits allow, each value converted
// as Write converts it, then one Write call per slice of the server's
// MaxNodesPerWrite, cut also before a node the call already writes.
#include <fmt/format.h>

#include "core/client_presence.h"
#include "protocols/opcua/batch_plan.h"
#include "protocols/opcua/encoding/node_id_text.h"
#include "protocols/opcua/item_results.h"
#include "protocols/opcua/opcua.h"
#include "protocols/opcua/value_mapping.h"

namespace tarnel::opcua {

std::vector<Error> OpcUaDriver::WriteMany(std::span<const WriteItem> items) {
    std::vector<Error> out(items.size());
    if (items.empty()) return out;
    std::shared_ptr<Client> c;
    if (Error err = session(c)) {
        for (Error& e : out) e = err;
        return out;
    }

    // The items whose node parses; of those, the ones writing a number,
    // whose conversion depends on the node's type.
    std::vector<std::size_t> parsed;
    std::vector<NodeId> nodes(items.size());
    std::vector<std::size_t> numbers;
    std::vector<NodeId> numberNodes;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (Error err = parseNodeId(items[i].address, nodes[i])) {
            out[i] = Error::failure(fmt::format("failed to parse Node ID '{}': {}", items[i].address, err.text()));
            continue;
        }
        parsed.push_back(i);
        if (items[i].value.is<double>()) {
            numbers.push_back(i);
            numberNodes.push_back(nodes[i]);
        }
    }
    if (parsed.empty()) return out;

    // Why the items not yet sent never will be; empty while all goes well.
    OperationLimits limits;
    Error stop = batchLimits(c, kWriteError, limits);

    std::vector<std::optional<BuiltinType>> types(items.size());
    if (!stop && !numbers.empty()) {
        std::vector<std::optional<BuiltinType>> learned;
        stop = nodeTypes(c, numberNodes, limits.nodesPerRead, learned);
        for (std::size_t n = 0; n < numbers.size() && n < learned.size(); ++n) types[numbers[n]] = learned[n];
    }

    // Conversion errors are the items' own, found before anything is sent;
    // a number whose type could not be learned is not converted.
    std::vector<std::size_t> sent;
    std::vector<WriteValue> writes;
    for (std::size_t i : parsed) {
        if (stop && items[i].value.is<double>()) {
            out[i] = stop;
            continue;
        }
        Variant variant;
        if (Error err = writeVariant(items[i].value, types[i], variant)) {
            out[i] = err;
            continue;
        }
        WriteValue wv;
        wv.node = nodes[i];
        wv.attribute = kAttributeValue;
        wv.value.value = std::move(variant);
        sent.push_back(i);
        writes.push_back(std::move(wv));
    }

    for (const CallSlice& s : sliceWrites(writes, limits.nodesPerWrite)) {
        if (!stop && !clientStillWaiting()) stop = Error::failure(std::string(kClientGoneText));
        if (stop) {
            for (std::size_t k = 0; k < s.count; ++k) out[sent[s.first + k]] = stop;
            continue;
        }
        const std::vector<WriteValue> part(writes.begin() + static_cast<std::ptrdiff_t>(s.first),
                                           writes.begin() + static_cast<std::ptrdiff_t>(s.first + s.count));
        std::vector<StatusCode> results;
        if (Error err = c->Write(part, results)) {
            markLost(c);
            for (std::size_t k = 0; k < s.count; ++k) out[sent[s.first + k]] = err.wrap(kWriteError);
            stop = notSent(kWriteError, err);
            continue;
        }
        for (std::size_t k = 0; k < s.count; ++k) {
            out[sent[s.first + k]] =
                k < results.size() ? writeAnswer(results[k]) : Error::failure(std::string(kNoWriteResult));
        }
    }
    return out;
}

}  // namespace tarnel::opcua
