// What a protocol's connector yields for a connect request: the connection
// identifier and the function that builds and connects the driver. A
// connector does no I/O; createFunc does.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include "core/connect_request.h"
#include "core/driver.h"

namespace tarnel {

struct CreateResult {
    DriverPtr driver;
    Error err;
};

using CreateFunc = std::function<CreateResult()>;

// Whether a connect request may have the driver pooled under its
// identifier (newly built or already there): empty when it may, else the
// refusal text (answered 409). The text names no secret.
using AdmitFunc = std::function<std::string(const DriverPtr&)>;

struct ConnectPlan {
    std::string connID;
    CreateFunc createFunc;
    AdmitFunc admit = {};  // empty: every request for connID may have its driver
};

// timeout is the normalised timeout (zero when the request gave none).
using Connector = std::function<ConnectPlan(const ConnectReq&, std::chrono::nanoseconds timeout)>;

// What a protocol refuses in a connect request before anything connects:
// the refusal text (answered 400), or empty.
using ConnectCheck = std::function<std::string(const ConnectReq&)>;

// One protocol's /connect row: its checks and its connector.
struct ConnectorRow {
    // A row with no checks of its own, from anything that serves as a
    // connector.
    template <class F, class = std::enable_if_t<std::is_convertible_v<F, Connector>>>
    ConnectorRow(F&& c) : connect(std::forward<F>(c)) {}  // NOLINT(google-explicit-constructor)
    ConnectorRow(Connector c, ConnectCheck ch, bool serial = false)
        : connect(std::move(c)), check(std::move(ch)), serialDevice(serial) {}

    Connector connect;
    ConnectCheck check;         // empty: nothing to refuse
    bool serialDevice = false;  // `device` names a serial port, held to the daemon's allow-list
};

// Protocol name (matched exactly) to its row.
using ConnectorTable = std::map<std::string, ConnectorRow, std::less<>>;

// The check of every protocol that dials a TCP port of the request's own: a
// port is 16 bits, and a larger number is refused rather than wrapped onto
// another port, so one device never answers under two identifiers (ports
// below 1 take the protocol's default in its connector).
std::string portError(const ConnectReq& req);

}  // namespace tarnel
