// The /connect rows of the four Modbus protocol names.
#pragma once

#include <chrono>

#include "core/connector.h"

namespace tarnel::modbus {

// "modbus", "modbus-tcp"
ConnectPlan tcpConnector(const ConnectReq& req, std::chrono::nanoseconds timeout);
// "modbus-rtu", "modbus-serial" (the handler has already checked `device`)
ConnectPlan rtuConnector(const ConnectReq& req, std::chrono::nanoseconds timeout);

}  // namespace tarnel::modbus
