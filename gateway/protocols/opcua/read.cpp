// Reading the Value attribute of one node.
#include <fmt/format.h>

#include "core/client_presence.h"
#include "protocols/opcua/encoding/node_id_text.h"
#include "protocols/opcua/encoding/status_codes.h"
#include "protocols/opcua/opcua.h"
#include "protocols/opcua/value_mapping.h"

namespace tarnel::opcua {
namespace {

ReadResult failed(Error err) { return ReadResult{Value{}, "", std::move(err)}; }

}  // namespace

ReadResult OpcUaDriver::Read(const std::string& address) {
    std::shared_ptr<Client> c;
    if (Error err = session(c)) return failed(err);

    NodeId node;
    if (Error err = parseNodeId(address, node)) {
        return failed(Error::failure(fmt::format("failed to parse Node ID '{}': {}", address, err.text())));
    }

    if (!clientStillWaiting()) return failed(Error::failure(std::string(kClientGoneText)));
    std::vector<DataValue> results;
    if (Error err = c->Read({ReadValueId{node, kAttributeValue}}, 0, Timestamps::Source, results)) {
        markLost(c);
        return failed(err.wrap("OPC UA Read error"));
    }
    if (results.empty()) return failed(Error::failure("OPC UA returned no results"));

    const DataValue& dv = results.front();
    const StatusCode status = dv.status.value_or(kGood);
    if (status != kGood) return failed(Error::failure("OPC UA Read status code error: " + statusText(status)));
    if (!dv.value || dv.value->empty()) return failed(Error::failure("OPC UA returned null value"));
    return readValue(*dv.value);
}

}  // namespace tarnel::opcua
