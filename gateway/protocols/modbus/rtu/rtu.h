// The Modbus RTU driver: one per serial line settings and slave address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/connector.h"
#include "protocols/modbus/client/rtu_framing.h"
#include "protocols/modbus/driver_base.h"

namespace tarnel::modbus {

class ModbusRtuDriver final : public ModbusDriverBase {
public:
    ModbusRtuDriver(std::string device, std::int64_t baudRate, std::int64_t dataBits, std::string parity,
                    std::int64_t stopBits, std::int64_t slaveId, std::chrono::nanoseconds timeout);

    const std::string Device;
    const std::int64_t BaudRate;
    const std::int64_t DataBits;
    const std::string Parity;
    const std::int64_t StopBits;
    const std::int64_t SlaveID;
    const std::chrono::nanoseconds Timeout;

private:
    Texts texts() const override;
    std::chrono::nanoseconds callWait() const override { return Timeout; }
    std::string deviceName() const override;
    Error takeLineTurn(LineTurn& turn, const CallDeadline& deadline) override;
    Error connectLink() override;
    void closeLink() override;

    std::shared_ptr<RtuFraming> framing;  // replaced by every Connect
};

// Builds the driver, logs the connecting line and connects it.
CreateResult NewModbusRtuDriver(const std::string& device, std::int64_t baudRate, std::int64_t dataBits,
                                const std::string& parity, std::int64_t stopBits, std::int64_t slaveId,
                                std::chrono::nanoseconds timeout);

}  // namespace tarnel::modbus
