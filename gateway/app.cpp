#include "app.h"

#include "api/handlers.h"
#include "http/debug_vars.h"
#include "http/server.h"
#include "pool/pool.h"
#include "protocols/modbus/connectors.h"
#include "protocols/opcua/opcua.h"
#include "protocols/s7/s7.h"
#include "util/log.h"

#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace tarnel {
namespace {

constexpr int kPort = 9600;

constexpr std::string_view kUsage =
    "usage: tarnel_gateway [--max-connections=N] [--request-timeout-ms=N] [--idle-timeout-ms=N]";

// The HTTP bounds, each default changed by one option:
//   --max-connections=N     client connections at once (default 4096)
//   --request-timeout-ms=N  time to receive one request (default 60000)
//   --idle-timeout-ms=N     idle keep-alive connections are closed after N ms (default 0: never)
http::Limits parseOptions(int argc, char** argv) {
    http::Limits limits;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto eq = arg.find('=');
        const auto name = arg.substr(0, eq);
        std::uint64_t n = 0;
        bool ok = eq != std::string_view::npos;
        if (ok) {
            const auto text = arg.substr(eq + 1);
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            ok = ec == std::errc() && end == text.data() + text.size() && !text.empty();
        }
        if (ok && name == "--max-connections" && n >= 1) {
            limits.maxConnections = n;
        } else if (ok && name == "--request-timeout-ms" && n >= 1) {
            limits.requestReadTimeout = std::chrono::milliseconds(n);
        } else if (ok && name == "--idle-timeout-ms") {
            limits.idleTimeout = std::chrono::milliseconds(n);
        } else {
            log::fatal(fmt::format("Invalid option '{}'; {}", arg, kUsage));
        }
    }
    return limits;
}

// Each client connection holds a descriptor; the soft limit is often far
// below what the connection cap needs.
void raiseOpenFilesLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        log::printf("Could not read the open-files limit: {}", std::strerror(errno));
        return;
    }
    if (lim.rlim_cur == lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
        log::printf("Could not raise the open-files limit: {}", std::strerror(errno));
}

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
    const http::Limits limits = parseOptions(argc, argv);
    raiseOpenFilesLimit();
    static ConnectionPool pool;
    static GatewayServer gateway(pool, std::move(connectors));
    debugvars::publish("pool_connections", [] { return Value{static_cast<std::int64_t>(pool.size())}; });

    static http::Server server(limits);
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
