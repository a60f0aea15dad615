// Connect, the reconnect texts and the closing of the RTU driver's port.
#include <fmt/format.h>

#include "protocols/modbus/client/request_client.h"
#include "protocols/modbus/client/serial_bus.h"
#include "protocols/modbus/link_timing.h"
#include "protocols/modbus/rtu/rtu.h"

namespace tarnel::modbus {

Error ModbusRtuDriver::connectLink() {
    RtuSettings s;
    s.serial = transport::SerialConfig{Device, BaudRate, DataBits, StopBits, Parity};
    s.slaveId = static_cast<std::uint8_t>(SlaveID);
    s.timeout = requestTimeout(Timeout);
    s.idleTimeout = idleTimeout(Timeout);
    // A new framing replaces the old one before the port is opened, and it stays in place if
    // opening fails. `client` is set only after success, so this method never builds a client on a
    // line that did not open.
    framing = std::make_shared<RtuFraming>(std::move(s));
    if (Error err = framing->Connect()) return err.wrap("Modbus RTU serial connection failed");
    client = std::make_shared<RequestClient>(framing);
    return {};
}

ModbusDriverBase::Texts ModbusRtuDriver::texts() const {
    return Texts{fmt::format("[Modbus RTU] Serial line lost on {}. Reconnecting...", Device),
                 fmt::format("[Modbus RTU] Reconnected successfully to {}", Device), "Modbus RTU reconnection failed"};
}

std::string ModbusRtuDriver::deviceName() const { return fmt::format("{} slave {}", Device, SlaveID); }

Error ModbusRtuDriver::takeLineTurn(LineTurn& turn, const CallDeadline& deadline) {
    std::shared_ptr<SerialBus> bus = framing ? framing->bus() : nullptr;
    // Without a bus there is no line to share, so the call goes on with no lock taken.
    if (!bus) return {};
    // The lock outlives the local `bus`, so the turn is given the bus to hold before the lock is
    // taken.
    turn.owner = bus;
    return lockWithin(bus->turn(), turn.lock, deadline, [this] { return deviceName(); });
}

void ModbusRtuDriver::closeLink() {
    // There is no framing before the first connect.
    if (framing) framing->Close();
}

}  // namespace tarnel::modbus
