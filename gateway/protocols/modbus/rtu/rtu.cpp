/*
 * Turns a connection request into a plan: a text that identifies the line and slave, and a
 * callback that builds, logs and connects the driver. Defaults are filled in before either is
 * made, so both work from the same settings. The port is not touched until the callback runs, and
 * a driver whose first connect fails is dropped in favour of the error.
 */
#include "protocols/modbus/rtu/rtu.h"

#include <fmt/format.h>

#include "protocols/modbus/connectors.h"
#include "protocols/modbus/link_timing.h"
#include "util/log.h"

namespace tarnel::modbus {

ModbusRtuDriver::ModbusRtuDriver(std::string device, std::int64_t baudRate, std::int64_t dataBits, std::string parity,
                                 std::int64_t stopBits, std::int64_t slaveId, std::chrono::nanoseconds timeout)
    : Device(std::move(device)),
      BaudRate(baudRate),
      DataBits(dataBits),
      Parity(std::move(parity)),
      StopBits(stopBits),
      SlaveID(slaveId),
      Timeout(requestTimeout(timeout)) {}

CreateResult NewModbusRtuDriver(const std::string& device, std::int64_t baudRate, std::int64_t dataBits,
                                const std::string& parity, std::int64_t stopBits, std::int64_t slaveId,
                                std::chrono::nanoseconds timeout) {
    auto d = std::make_shared<ModbusRtuDriver>(device, baudRate, dataBits, parity, stopBits, slaveId, timeout);
    log::printf(
        "Connecting to Modbus RTU Serial device at {} (Baud: {}, DataBits: {}, Parity: {}, StopBits: {}, SlaveID: {})",
        d->Device, d->BaudRate, d->DataBits, d->Parity, d->StopBits, d->SlaveID);
    if (Error err = d->Connect()) return CreateResult{nullptr, err};
    return CreateResult{d, {}};
}

ConnectPlan rtuConnector(const ConnectReq& req, std::chrono::nanoseconds timeout) {
    std::int64_t baud = req.BaudRate < 1 ? 19200 : req.BaudRate;
    std::int64_t dataBits = req.DataBits < 1 ? 8 : req.DataBits;
    std::string parity = req.Parity.empty() ? "E" : req.Parity;
    std::int64_t stopBits = req.StopBits < 1 ? 1 : req.StopBits;
    std::int64_t slaveId = req.SlaveID < 1 ? 1 : req.SlaveID;
    // A request without a baud rate and one asking for 19200 get the same text, as defaults are
    // already applied. The timeout is left out, so requests that differ only in it share a text
    // too.
    return ConnectPlan{
        fmt::format("modbus:rtu:{}:{}:{}:{}:{}:{}", req.Device, baud, dataBits, parity, stopBits, slaveId),
        [device = req.Device, baud, dataBits, parity, stopBits, slaveId, timeout] {
            return NewModbusRtuDriver(device, baud, dataBits, parity, stopBits, slaveId, timeout);
        }};
}

}  // namespace tarnel::modbus
