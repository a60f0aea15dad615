// The answers of the daemon's own endpoints, as pure functions of the method
// and of what they report: /healthz for load balancers and service monitors,
// /metrics in the Prometheus text exposition, /debug/vars with the process
// variables.
#pragma once

#include <string_view>
#include <vector>

#include "api/answer.h"
#include "metrics/registry.h"
#include "pool/pool.h"

namespace tarnel::http {

// GET and HEAD: 200 "ok" while the daemon serves; other methods 405.
HttpAnswer healthAnswer(std::string_view method);

// GET and HEAD: 200 with the registry's exposition of `pooled`; other
// methods 405.
HttpAnswer metricsAnswer(std::string_view method, metrics::Registry& registry,
                         const std::vector<metrics::ConnectionState>& pooled);

// What the pool knows of each of its connections, by identifier, for
// metricsAnswer and /connections.
std::vector<metrics::ConnectionState> connectionStates(ConnectionPool& pool);

// Every method: 200 with the JSON of `variables` (no body for HEAD).
HttpAnswer debugVarsAnswer(std::string_view method, std::string variables);

}  // namespace tarnel::http
