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
};

}  // namespace tarnel
