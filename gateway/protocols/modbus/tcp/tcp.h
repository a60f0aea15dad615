// The Modbus TCP driver: one per server address and unit identifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/connector.h"
#include "protocols/modbus/client/tcp_framing.h"
#include "protocols/modbus/driver_base.h"

namespace tarnel::modbus {

class ModbusTcpDriver final : public ModbusDriverBase {
public:
    ModbusTcpDriver(std::string ip, std::int64_t port, std::int64_t slaveId, std::chrono::nanoseconds timeout);

    const std::string IP;
    const std::int64_t Port;
    const std::int64_t SlaveID;
    const std::chrono::nanoseconds Timeout;

private:
    Texts texts() const override;
    std::chrono::nanoseconds callWait() const override { return Timeout; }
    std::string deviceName() const override;
    Error connectLink() override;
    void closeLink() override;

    std::shared_ptr<TcpFraming> framing;  // replaced by every Connect
};

// Builds the driver, logs the connecting line and connects it.
CreateResult NewModbusTcpDriver(const std::string& ip, std::int64_t port, std::int64_t slaveId,
                                std::chrono::nanoseconds timeout);

}  // namespace tarnel::modbus
