// Writing the Value attribute of one node, numbers as the node's own type.
#include <fmt/format.h>

#include "core/client_presence.h"
#include "protocols/opcua/encoding/node_id_text.h"
#include "protocols/opcua/item_results.h"
#include "protocols/opcua/opcua.h"
#include "protocols/opcua/value_mapping.h"

namespace tarnel::opcua {

Error OpcUaDriver::nodeType(const std::shared_ptr<Client>& c, const NodeId& node, std::optional<BuiltinType>& out) {
    const std::string key = nodeIdText(node);
    {
        std::lock_guard lock(mu);
        // The type cache belongs to the client now in client_. A caller still holding an earlier
        // client goes past it and asks the server through its own.
        if (client_ == c) {
            auto it = types_.find(key);
            if (it != types_.end()) {
                out = it->second;
                return {};
            }
        }
    }
    std::vector<DataValue> results;
    if (Error err = c->Read({ReadValueId{node, kAttributeDataType}, ReadValueId{node, kAttributeValue}}, 0,
                            Timestamps::Neither, results)) {
        return err;
    }
    // Fewer than two results is no error: out stays empty, and Write goes on to writeVariant
    // without a type.
    if (results.size() < 2) return {};
    out = learnedType(results[0], results[1]);
    if (out) {
        std::lock_guard lock(mu);
        // mu was released during the Read, so client_ may have been replaced meanwhile. Checking
        // again keeps a type learned through the old client out of the new one's cache.
        if (client_ == c) types_[key] = *out;
    }
    return {};
}

Error OpcUaDriver::Write(const std::string& address, const Value& value) {
    std::shared_ptr<Client> c;
    if (Error err = session(c)) return err;

    NodeId node;
    if (Error err = parseNodeId(address, node)) {
        return Error::failure(fmt::format("failed to parse Node ID '{}': {}", address, err.text()));
    }

    // Only numbers depend on the node's type; look it up for them alone.
    std::optional<BuiltinType> type;
    if (value.is<double>()) {
        // Any failure here counts against the connection, so the client is marked lost before the
        // error goes back, just as for a failed Write call below.
        if (Error err = nodeType(c, node, type)) {
            markLost(c);
            return err.wrap(kWriteError);
        }
    }
    WriteValue wv;
    wv.node = node;
    wv.attribute = kAttributeValue;
    Variant variant;
    if (Error err = writeVariant(value, type, variant)) return err;
    wv.value.value = std::move(variant);

    // A reconnect or the type lookup may have outlasted the client.
    if (!clientStillWaiting()) return Error::failure(std::string(kClientGoneText));
    std::vector<StatusCode> results;
    if (Error err = c->Write({std::move(wv)}, results)) {
        markLost(c);
        return err.wrap(kWriteError);
    }
    // The call can succeed and still carry no status for the node. Answering with an error here
    // also keeps front() off an empty vector.
    if (results.empty()) return Error::failure(std::string(kNoWriteResult));
    return writeAnswer(results.front());
}

}  // namespace tarnel::opcua
