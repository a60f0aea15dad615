// The OPC UA driver record, its constructor and the /connect row.
#include "protocols/opcua/opcua.h"

#include <fmt/format.h>

namespace tarnel::opcua {

OpcUaDriver::OpcUaDriver(std::string url, ClientFactory factory, std::chrono::milliseconds requestLimit)
    : URL(std::move(url)), factory_(std::move(factory)), requestLimit_(requestLimit) {}

CreateResult NewOpcUaDriver(const std::string& url, ClientFactory factory) {
    auto d = std::make_shared<OpcUaDriver>(url, std::move(factory));
    if (Error err = d->Connect()) return CreateResult{nullptr, err};
    return CreateResult{d, {}};
}

ConnectPlan opcuaConnector(const ConnectReq& req, std::chrono::nanoseconds) {
    // Only the URL matters: the request's timeouts do not reach the client,
    // whose own limits are fixed.
    return ConnectPlan{fmt::format("opcua:{}", req.URL), [url = req.URL] { return NewOpcUaDriver(url); }};
}

ConnectorRow opcuaRow() {
    return ConnectorRow{opcuaConnector, [](const ConnectReq& req) -> std::string {
                            if (req.URL.empty()) return "OPC UA endpoint URL is required";
                            return {};
                        }};
}

}  // namespace tarnel::opcua
