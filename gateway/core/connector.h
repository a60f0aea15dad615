// What a protocol's connector yields for a connect request: the connection
// identifier and the function that builds and connects the driver. A
// connector does no I/O; createFunc does.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "core/connect_request.h"
#include "core/driver.h"

namespace tarnel {

struct CreateResult {
    DriverPtr driver;
    Error err;
};

using CreateFunc = std::function<CreateResult()>;

struct ConnectPlan {
    std::string connID;
    CreateFunc createFunc;
};

// timeout is the normalised timeout (zero when the request gave none).
using Connector = std::function<ConnectPlan(const ConnectReq&, std::chrono::nanoseconds timeout)>;

// Protocol name (matched exactly) to connector.
using ConnectorTable = std::map<std::string, Connector, std::less<>>;

}  // namespace tarnel
