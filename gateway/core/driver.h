// The contract every protocol driver implements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/value.h"
#include "util/error.h"

namespace tarnel {

struct ReadResult {
    Value value;
    std::string dataType;  // "boolean", "int", "float", "string", "dataset"
    Error err;
};

// For reports: whether the link is up, and how often it was re-established.
struct LinkHealth {
    bool connected = false;
    std::uint64_t reconnects = 0;
};

class Driver {
public:
    virtual ~Driver() = default;
    virtual Error Close() = 0;
    virtual Error Connect() = 0;
    virtual ReadResult Read(const std::string& address) = 0;
    virtual Error Write(const std::string& address, const Value& value) = 0;
    // Never waits for a call under way.
    virtual LinkHealth Health() const { return {}; }
};

using DriverPtr = std::shared_ptr<Driver>;

}  // namespace tarnel
