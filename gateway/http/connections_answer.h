// GET /connections: the pooled connections with their health, as JSON, for
// the status page and for anyone watching the gateway without Prometheus.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/answer.h"
#include "metrics/registry.h"

namespace tarnel::http {

// GET and HEAD: 200 with {"connections":[...]}, one entry per report in
// its order; other methods 405.
HttpAnswer connectionsAnswer(std::string_view method, const std::vector<metrics::ConnectionReport>& reports);

// The protocol of a connection identifier: "modbus-tcp", "modbus-rtu",
// "s7", "opcua", or the identifier's first field for any other.
std::string protocolOf(std::string_view connectionId);

// Unix milliseconds as RFC 3339 in UTC with milliseconds,
// "2026-12-18T10:00:00.123Z".
std::string utcTimeText(std::int64_t unixMs);

}  // namespace tarnel::http
