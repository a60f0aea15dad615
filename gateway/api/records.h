// Request and answer records of the HTTP API.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/connect_request.h"
#include "core/driver.h"
#include "core/value.h"

namespace tarnel {

// A list item of the wrong kind; the decode itself succeeds, the request
// is refused whole.
struct BadItem {
    bool found = false;
    std::size_t index = 0;
};

struct ReadReq {
    std::string ConnectionID;
    std::string Address;
    // The batch form: "addresses", a list of address strings.
    std::vector<std::string> Addresses;
    bool HasAddress = false;    // "address" given and not null
    bool HasAddresses = false;  // "addresses" given and not null
    BadItem BadAddress;         // the first item that is not a string
};

struct WriteReq {
    std::string ConnectionID;
    std::string Address;
    Value Value_;  // JSON key "value"; null when absent
    // The batch form: "writes", a list of {"address", "value"} objects.
    std::vector<WriteItem> Writes;
    bool HasAddress = false;  // "address" given and not null
    bool HasValue = false;    // "value" given and not null
    bool HasWrites = false;   // "writes" given and not null
    BadItem BadWrite;         // the first item that is not an object with a string address
};

struct BrowseReq {
    std::string ConnectionID;
    std::string NodeID = "i=85";  // "node_id"; the Objects folder when absent
    std::int64_t Depth = 1;
    std::int64_t MaxReferences = 10'000;  // "max_references"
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

// The most items one batch request may hold.
inline constexpr std::size_t kMaxBatchItems = 10000;

// The longest timeout a request may ask for.
inline constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::hours(24);

// The connect timeout derived from timeout_ms and timeout, at most
// kMaxTimeout; zero means "the connector's own default".
std::chrono::nanoseconds normalisedTimeout(const ConnectReq& req);

}  // namespace tarnel
