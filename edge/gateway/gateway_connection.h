// One kept-alive HTTP or HTTPS connection to the gateway that runs queued
// POST exchanges one at a time, in order, each under one deadline.
#pragma once

#include "edge/gateway/gateway_client.h"

#include <functional>
#include <memory>
#include <string>

namespace tarnel::edge {

// What one exchange brought back.
struct HttpAnswer {
    bool answered = false;  // false: no answer (failure says why)
    int status = 0;
    std::string body;
    std::string failure;
};

struct HttpExchange {
    std::string target;  // "/read"
    std::string body;    // JSON text
    // May go out a second time, on a fresh connection, when the kept-alive one
    // turns out closed by the gateway before any answer byte. False for
    // requests that must never be carried out twice.
    bool resendable = false;
    std::function<void(HttpAnswer)> done;
};

class GatewayConnection;

// Owns a GatewayConnection shared with its pending operations. Its
// destruction closes the connection: the exchange running and those queued
// then end with "client closed" on the io_context (or are dropped with it
// when it never runs again).
class GatewayConnectionHandle {
public:
    GatewayConnectionHandle(boost::asio::io_context& io, GatewayTarget target);
    ~GatewayConnectionHandle();
    GatewayConnectionHandle(const GatewayConnectionHandle&) = delete;
    GatewayConnectionHandle& operator=(const GatewayConnectionHandle&) = delete;

    // Queues the exchange; safe to call from any thread. done runs on the io_context.
    void submit(HttpExchange exchange);

private:
    std::shared_ptr<GatewayConnection> connection_;
};

}  // namespace tarnel::edge
