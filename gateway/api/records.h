// Request and answer records of the HTTP API.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/connect_request.h"
#include "core/value.h"

namespace tarnel {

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

// The longest timeout a request may ask for.
inline constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::hours(24);

// The connect timeout derived from timeout_ms and timeout, at most
// kMaxTimeout; zero means "the connector's own default".
std::chrono::nanoseconds normalisedTimeout(const ConnectReq& req);

}  // namespace tarnel
