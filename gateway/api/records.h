// Request and answer records of the HTTP API.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "protocols/driver.h"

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

struct ReadReq {
    std::string ConnectionID;
    std::string Address;
};

struct WriteReq {
    std::string ConnectionID;
    std::string Address;
    Value Value_;  // JSON key "value"; null when absent
};

struct DisconnectReq {
    std::string ConnectionID;
};

struct ConnectResp {
    std::string ConnectionID;
    std::string Status;
    std::string Error;
};

struct ReadResp {
    Value Value_;
    std::string DataType;
    std::string Error;
};

struct WriteResp {
    std::string Status;
    std::string Error;
};

// The connect timeout derived from timeout_ms and timeout; zero means
// "the connector's own default".
std::chrono::nanoseconds normalisedTimeout(const ConnectReq& req);

}  // namespace tarnel
