// Reading the Value attribute of one node.
#include <fmt/format.h>

#include "core/client_presence.h"
#include "protocols/opcua/encoding/node_id_text.h"
#include "protocols/opcua/item_results.h"
#include "protocols/opcua/opcua.h"

namespace tarnel::opcua {

ReadResult OpcUaDriver::Read(const std::string& address) {
    std::shared_ptr<Client> c;
    // The session comes first, so with no usable session even a malformed address gets the
    // session's error.
    if (Error err = session(c)) return readFailed(err);

    NodeId node;
    if (Error err = parseNodeId(address, node)) {
        return readFailed(Error::failure(fmt::format("failed to parse Node ID '{}': {}", address, err.text())));
    }

    // Checked last before sending, so nothing goes to the server for a caller who has left.
    if (!clientStillWaiting()) return readFailed(Error::failure(std::string(kClientGoneText)));
    std::vector<DataValue> results;
    if (Error err = c->Read({ReadValueId{node, kAttributeValue}}, 0, Timestamps::Source, results)) {
        markLost(c);
        return readFailed(err.wrap(kReadError));
    }
    // The call itself succeeded here, so the session is kept, unlike after the transport failure
    // above.
    if (results.empty()) return readFailed(Error::failure(std::string(kNoReadResult)));
    return readAnswer(results.front());
}

}  // namespace tarnel::opcua
