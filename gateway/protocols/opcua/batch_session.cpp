// What a batch learns from the session before its own calls: the server's
// operation limits and the built-in types of the nodes it writes numbers to.
#include <map>

#include "core/client_presence.h"
#include "protocols/opcua/client/texts.h"
#include "protocols/opcua/encoding/node_id_text.h"
#include "protocols/opcua/item_results.h"
#include "protocols/opcua/opcua.h"
#include "protocols/opcua/value_mapping.h"

namespace tarnel::opcua {

Error OpcUaDriver::batchLimits(const std::shared_ptr<Client>& c, std::string_view prefix, OperationLimits& out) {
    {
        std::lock_guard lock(mu);
        if (client_ == c && limits_) {
            out = *limits_;
            return {};
        }
    }
    if (!clientStillWaiting()) return Error::failure(std::string(kClientGoneText));
    std::vector<DataValue> results;
    Error err = c->Read(operationLimitsRead(), 0, Timestamps::Neither, results);
    if (err && !text::isServiceFailure(err, "Read")) {
        markLost(c);
        return notSent(prefix, err);
    }
    // A server that refuses the Read advertises no limits.
    out = err ? OperationLimits{} : operationLimitsFrom(results);
    std::lock_guard lock(mu);
    if (client_ == c) limits_ = out;
    return {};
}

Error OpcUaDriver::nodeTypes(const std::shared_ptr<Client>& c, std::span<const NodeId> nodes, std::size_t perRead,
                             std::vector<std::optional<BuiltinType>>& out) {
    out.assign(nodes.size(), std::nullopt);
    // The nodes whose type the session does not know yet, each once, and
    // where they stand in `nodes`.
    std::map<std::string, std::vector<std::size_t>> unknown;
    std::vector<std::string> order;
    {
        std::lock_guard lock(mu);
        const bool current = client_ == c;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            std::string key = nodeIdText(nodes[i]);
            if (current) {
                auto it = types_.find(key);
                if (it != types_.end()) {
                    out[i] = it->second;
                    continue;
                }
            }
            auto [at, fresh] = unknown.try_emplace(key);
            if (fresh) order.push_back(key);
            at->second.push_back(i);
        }
    }
    if (order.empty()) return {};

    // Two attributes per node, as nodeType asks them: DataType, then Value.
    std::vector<ReadValueId> asked;
    asked.reserve(order.size() * 2);
    for (const std::string& key : order) {
        const NodeId& node = nodes[unknown[key].front()];
        asked.push_back(ReadValueId{node, kAttributeDataType});
        asked.push_back(ReadValueId{node, kAttributeValue});
    }
    // A node whose two answers did not both come stays unknown, as in nodeType.
    std::vector<DataValue> answers(asked.size());
    std::vector<bool> answered(asked.size(), false);
    for (const CallSlice& s : sliceEvenly(asked.size(), perRead)) {
        if (!clientStillWaiting()) return Error::failure(std::string(kClientGoneText));
        const std::vector<ReadValueId> part(asked.begin() + static_cast<std::ptrdiff_t>(s.first),
                                            asked.begin() + static_cast<std::ptrdiff_t>(s.first + s.count));
        std::vector<DataValue> results;
        if (Error err = c->Read(part, 0, Timestamps::Neither, results)) {
            markLost(c);
            return notSent(kWriteError, err);
        }
        for (std::size_t k = 0; k < s.count && k < results.size(); ++k) {
            answers[s.first + k] = std::move(results[k]);
            answered[s.first + k] = true;
        }
    }

    std::lock_guard lock(mu);
    const bool current = client_ == c;
    for (std::size_t n = 0; n < order.size(); ++n) {
        if (!answered[2 * n] || !answered[2 * n + 1]) continue;
        const std::optional<BuiltinType> type = learnedType(answers[2 * n], answers[2 * n + 1]);
        if (!type) continue;
        if (current) types_[order[n]] = *type;
        for (std::size_t i : unknown[order[n]]) out[i] = type;
    }
    return {};
}

}  // namespace tarnel::opcua
