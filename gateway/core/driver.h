// The contract every protocol driver implements.
#pragma once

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

class Driver {
public:
    virtual ~Driver() = default;
    virtual Error Close() = 0;
    virtual Error Connect() = 0;
    virtual ReadResult Read(const std::string& address) = 0;
    virtual Error Write(const std::string& address, const Value& value) = 0;
};

using DriverPtr = std::shared_ptr<Driver>;

}  // namespace tarnel
