// Placeholder rows until the Modbus drivers land.
#include "protocols/modbus/connectors.h"

namespace tarnel::modbus {

// The failure appears when the callback runs, not when the plan is built. The callback keeps only
// the pointer, so `what` must outlive it, as string literals do.
static ConnectPlan unavailable(const char* what) {
    return ConnectPlan{"", [what] { return CreateResult{nullptr, Error::failure(std::string(what) + " is not available in this build")}; }};
}

ConnectPlan tcpConnector(const ConnectReq&, std::chrono::nanoseconds) { return unavailable("Modbus TCP"); }
ConnectPlan rtuConnector(const ConnectReq&, std::chrono::nanoseconds) { return unavailable("Modbus RTU"); }

}  // namespace tarnel::modbus
