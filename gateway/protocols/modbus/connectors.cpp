// What the Modbus rows refuse before anything connects.
#include "protocols/modbus/connectors.h"

#include <fmt/format.h>

namespace tarnel::modbus {
namespace {

// A Modbus unit address is one byte, and 0 is the broadcast address: ids
// above 255 are refused rather than folded onto another device (ids below 1
// take the default of 1 in the connector).
std::string slaveIdError(const ConnectReq& req) {
    if (req.SlaveID > 255) return fmt::format("slave_id out of range 1-255: {}", req.SlaveID);
    return {};
}

}  // namespace

ConnectorRow tcpRow() {
    return ConnectorRow{tcpConnector, [](const ConnectReq& req) {
                            std::string bad = slaveIdError(req);
                            return bad.empty() ? portError(req) : bad;
                        }};
}

ConnectorRow rtuRow() {
    return ConnectorRow{rtuConnector,
                        [](const ConnectReq& req) -> std::string {
                            if (req.Device.empty()) return "Device path (e.g. /dev/ttyUSB0 or COM3) is required for Modbus RTU";
                            return slaveIdError(req);
                        },
                        true};
}

}  // namespace tarnel::modbus
