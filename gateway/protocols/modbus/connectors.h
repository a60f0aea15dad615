// The /connect rows of the four Modbus protocol names.
#pragma once

#include <chrono>

#include "core/connector.h"

namespace tarnel::modbus {

// "modbus", "modbus-tcp"
ConnectPlan tcpConnector(const ConnectReq& req, std::chrono::nanoseconds timeout);
// "modbus-rtu", "modbus-serial" (the row's check has made sure of `device`)
ConnectPlan rtuConnector(const ConnectReq& req, std::chrono::nanoseconds timeout);

// The rows with their checks: the unit id fits its byte, the TCP port its
// 16 bits; a serial line needs its device path, held to the allow-list.
ConnectorRow tcpRow();
ConnectorRow rtuRow();

}  // namespace tarnel::modbus
