// Connect, the reconnect texts and the closing of the TCP driver's link.
#include <fmt/format.h>

#include "protocols/modbus/client/request_client.h"
#include "protocols/modbus/link_timing.h"
#include "protocols/modbus/tcp/tcp.h"

namespace tarnel::modbus {

Error ModbusTcpDriver::connectLink() {
    TcpSettings s;
    s.address = fmt::format("{}:{}", IP, Port);
    // The unit identifier is a single byte on the wire, hence the cast; values below 1 become 1.
    s.unitId = static_cast<std::uint8_t>(SlaveID < 1 ? 1 : SlaveID);
    s.timeout = requestTimeout(Timeout);
    s.idleTimeout = idleTimeout(Timeout);
    framing = std::make_shared<TcpFraming>(std::move(s));
    if (Error err = framing->Connect()) return err.wrap("Modbus TCP connection failed");
    // Reached only once the link is up. On failure the new framing stays in the member, but no
    // client is built on it.
    client = std::make_shared<RequestClient>(framing);
    return {};
}

ModbusDriverBase::Texts ModbusTcpDriver::texts() const {
    return Texts{fmt::format("[Modbus TCP] Connection lost to {}:{}. Reconnecting...", IP, Port),
                 fmt::format("[Modbus TCP] Reconnected successfully to {}:{}", IP, Port),
                 "Modbus TCP reconnection failed"};
}

std::string ModbusTcpDriver::deviceName() const { return fmt::format("{}:{} slave {}", IP, Port, SlaveID); }

void ModbusTcpDriver::closeLink() {
    // Null until the first connect. Closing keeps the object, and a later connectLink puts a new
    // one in its place.
    if (framing) framing->Close();
}

}  // namespace tarnel::modbus
