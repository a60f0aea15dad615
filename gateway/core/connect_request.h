// The /connect request record: every protocol's connector reads its
// target's settings from it.
#pragma once

#include <cstdint>
#include <string>

namespace tarnel {

struct ConnectReq {
    std::string Protocol;
    std::string IP;
    std::int64_t Port = 0;
    std::int64_t Rack = 0;
    std::int64_t Slot = 0;
    std::string Device;
    std::int64_t BaudRate = 0;
    std::int64_t DataBits = 0;
    std::string Parity;
    std::int64_t StopBits = 0;
    std::int64_t SlaveID = 0;
    std::string URL;
    std::int64_t TimeoutMs = 0;
    std::int64_t Timeout = 0;
    // OPC UA only (other protocols ignore them): the secure channel's policy
    // and mode by their standard names, empty for the defaults, and the
    // user. The password is held only until the connector has taken it.
    std::string SecurityPolicy;
    std::string SecurityMode;
    std::string Username;
    std::string Password;
};

}  // namespace tarnel
