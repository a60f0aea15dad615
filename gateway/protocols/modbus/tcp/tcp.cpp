/*
 * Turns a connection request into a plan: a text naming the server and unit, and a callback that
 * opens the link only when run. The callback owns copies of its settings, so it does not depend on
 * the request staying alive. If the first connect fails, the caller gets the error and no driver.
 */
#include "protocols/modbus/tcp/tcp.h"

#include <fmt/format.h>

#include "protocols/modbus/connectors.h"
#include "protocols/modbus/link_timing.h"
#include "util/log.h"

namespace tarnel::modbus {

ModbusTcpDriver::ModbusTcpDriver(std::string ip, std::int64_t port, std::int64_t slaveId,
                                 std::chrono::nanoseconds timeout)
    : IP(std::move(ip)), Port(port), SlaveID(slaveId < 1 ? 1 : slaveId), Timeout(requestTimeout(timeout)) {}

CreateResult NewModbusTcpDriver(const std::string& ip, std::int64_t port, std::int64_t slaveId,
                                std::chrono::nanoseconds timeout) {
    auto d = std::make_shared<ModbusTcpDriver>(ip, port, slaveId, timeout);
    log::printf("Connecting to Modbus TCP Server at {}:{} (SlaveID: {})", d->IP, d->Port, d->SlaveID);
    if (Error err = d->Connect()) return CreateResult{nullptr, err};
    return CreateResult{d, {}};
}

ConnectPlan tcpConnector(const ConnectReq& req, std::chrono::nanoseconds timeout) {
    // Defaults go in before the text is built, so port 0 and port 502 lead to the same one.
    std::int64_t port = req.Port < 1 ? 502 : req.Port;
    std::int64_t slaveId = req.SlaveID < 1 ? 1 : req.SlaveID;
    return ConnectPlan{fmt::format("modbus:tcp:{}:{}:{}", req.IP, port, slaveId),
                       [ip = req.IP, port, slaveId, timeout] { return NewModbusTcpDriver(ip, port, slaveId, timeout); }};
}

}  // namespace tarnel::modbus
