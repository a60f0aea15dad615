/*
 * Builds the status endpoints' answers as plain values: connectionStates turns the pool into a
 * list sorted by identifier, and metricsAnswer passes such a list to the registry to render.
 */
#include "http/status_answers.h"

#include <algorithm>
#include <utility>

namespace tarnel::http {

HttpAnswer healthAnswer(std::string_view method) {
    if (method != "GET" && method != "HEAD") return methodNotAllowed();
    return HttpAnswer{200, true, method == "HEAD" ? std::string() : std::string("ok")};
}

HttpAnswer metricsAnswer(std::string_view method, metrics::Registry& registry,
                         const std::vector<metrics::ConnectionState>& pooled) {
    if (method != "GET" && method != "HEAD") return methodNotAllowed();
    // HEAD skips render altogether, and with it render's dropping of figures whose identifiers
    // left the pool.
    HttpAnswer a{200, true, method == "HEAD" ? std::string() : registry.render(pooled)};
    a.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    return a;
}

std::vector<metrics::ConnectionState> connectionStates(ConnectionPool& pool) {
    std::vector<metrics::ConnectionState> states;
    for (auto& [id, driver] : pool.Entries()) {
        const LinkHealth h = driver->Health();
        states.push_back({id, h.connected, h.reconnects});
    }
    // Sorting makes the output order independent of how the pool enumerates its entries, so
    // successive scrapes list the connections alike.
    std::sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return states;
}

HttpAnswer debugVarsAnswer(std::string_view method, std::string variables) {
    HttpAnswer a{200, false, std::move(variables)};
    if (method == "HEAD") a.body.clear();
    return a;
}

}  // namespace tarnel::http
