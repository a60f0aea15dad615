#include "app.h"

#include "api/handlers.h"
#include "http/debug_vars.h"
#include "http/server.h"
#include "pool/pool.h"
#include "protocols/modbus/connectors.h"
#include "protocols/opcua/opcua.h"
#include "protocols/s7/s7.h"
#include "util/log.h"

namespace tarnel {
namespace {

constexpr int kPort = 9600;

}  // namespace

ConnectorTable standardConnectors() {
    return {
        {"s7", s7::s7Connector},
        {"modbus", modbus::tcpConnector},
        {"modbus-tcp", modbus::tcpConnector},
        {"modbus-rtu", modbus::rtuConnector},
        {"modbus-serial", modbus::rtuConnector},
        {"opcua", opcua::opcuaConnector},
    };
}

void runDaemon(int argc, char** argv, ConnectorTable connectors) {
    debugvars::setCommandLine(argc, argv);
    static ConnectionPool pool;
    static GatewayServer gateway(pool, std::move(connectors));
    debugvars::publish("pool_connections", [] { return Value{static_cast<std::int64_t>(pool.size())}; });

    static http::Server server;
    server.route("/debug/vars", [](std::string_view method, std::string_view) {
        HttpAnswer a{200, false, debugvars::render()};
        if (method == "HEAD") a.body.clear();
        return a;
    });
    server.route("/connect", [](auto m, auto b) { return gateway.handleConnect(m, b); });
    server.route("/read", [](auto m, auto b) { return gateway.handleRead(m, b); });
    server.route("/write", [](auto m, auto b) { return gateway.handleWrite(m, b); });
    server.route("/disconnect", [](auto m, auto b) { return gateway.handleDisconnect(m, b); });

    log::printf("Starting Modular Tarnel-Gateway Daemon on http://localhost:{}", kPort);
    Error err = server.listenAndServe(kPort);
    log::fatal("Failed to start gateway server: " + err.text());
}

}  // namespace tarnel
