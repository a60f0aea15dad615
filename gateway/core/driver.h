// The contract every protocol driver implements.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/value.h"
#include "util/error.h"

namespace tarnel {

struct ReadResult {
    Value value;
    std::string dataType;  // "boolean", "int", "float", "string", "dataset"
    Error err;
};

// One item of a batch write.
struct WriteItem {
    std::string address;
    Value value;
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
    // Many points in one call: one entry per item, in order, each what the
    // single form would have given for it. Writes take effect as if made one
    // after another. The defaults run the single forms in turn; drivers whose
    // protocol carries many points per exchange merge them, holding the
    // device for one exchange at a time.
    virtual std::vector<ReadResult> ReadMany(std::span<const std::string> addresses);
    virtual std::vector<Error> WriteMany(std::span<const WriteItem> items);
    // Never waits for a call under way.
    virtual LinkHealth Health() const { return {}; }
};

using DriverPtr = std::shared_ptr<Driver>;

// The error of a batch item that was never sent because an earlier exchange
// of its batch failed in a way that leaves the rest no chance (the link
// lost, the device busy, the client gone): "not sent: <that failure>".
Error notSentAfter(const Error& cause);

}  // namespace tarnel
