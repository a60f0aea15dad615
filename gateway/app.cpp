// Start-up and stop of the daemon: reads the options, wires the pool, the
// API and the HTTP server, serves, and ends the process in one place.
#include "app.h"

#include "api/handlers.h"
#include "config/options.h"
#include "http/connections_answer.h"
#include "http/debug_vars.h"
#include "http/page_answers.h"
#include "http/server.h"
#include "http/status_answers.h"
#include "metrics/registry.h"
#include "pool/pool.h"
#include "protocols/modbus/connectors.h"
#include "protocols/opcua/opcua.h"
#include "protocols/s7/s7.h"
#include "util/log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace tarnel {
namespace {

#ifndef TARNEL_VERSION
#define TARNEL_VERSION "unknown"
#endif

// How long a stop waits for requests under way, then for the drivers to close.
constexpr auto kDrainLimit = std::chrono::seconds(10);
constexpr auto kCloseLimit = std::chrono::seconds(5);

// A setting the daemon cannot start with: one line, and exit status 2.
int refuseStart(const std::string& why) {
    log::line(fmt::format("Invalid option: {}; run tarnel_gateway --help", why));
    return 2;
}

// The settings, or the exit status when the command line asks for none to
// run with (help, version) or holds an error.
std::optional<int> readSettings(int argc, char** argv, config::Settings& out) {
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    config::Parsed p = config::parse(args, [](const char* name) { return std::getenv(name); });
    if (!p.error.empty()) return refuseStart(p.error);
    if (p.settings.help) {
        std::fputs(config::usage().c_str(), stdout);
        return 0;
    }
    if (p.settings.version) {
        std::printf("tarnel_gateway %s\n", TARNEL_VERSION);
        return 0;
    }
    out = std::move(p.settings);
    return std::nullopt;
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

// SIGTERM and SIGINT are taken by one thread of ours (every other thread
// has them blocked): the first stops the server, a second ends the process
// at once.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void watchStopSignals(http::Server& server, std::atomic<int>& received) {
    std::thread([&server, &received] {
        const sigset_t set = stopSignals();
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        received = sig;
        server.stop();
        while (sigwait(&set, &sig) != 0) {
        }
        log::printf("Received {} again; exiting now", strsignal(sig));
        exitProcess(1);
    }).detach();
}

// The daemon's parts. They live until the process ends: connection threads
// may still be using them when it does.
struct Daemon {
    Daemon(const config::Settings& settings, ConnectorTable connectors)
        : gateway(pool, std::move(connectors), SerialAllowList(settings.allowSerial)), server(settings.limits) {}

    ConnectionPool pool;
    GatewayServer gateway;
    http::Server server;
    metrics::Registry registry{
        {"/", "/connect", "/read", "/write", "/disconnect", "/browse", "/connections", "/debug/vars", "/healthz", "/metrics"}};
    std::atomic<int> stopSignal{0};
    // The drivers' closing at a stop; it may outlast its limit and is then
    // left to the process's end.
    std::future<std::size_t> closing;
};

// After the server has stopped: lets requests under way finish, closes every
// pooled driver so devices see their connections end, logs one line; exit
// status 0.
int finishStop(Daemon& d, int sig) {
    const std::size_t unfinished = d.server.drain(kDrainLimit);
    d.closing = std::async(std::launch::async, [&d] { return d.pool.CloseAll(); });
    const bool closed = d.closing.wait_for(kCloseLimit) == std::future_status::ready;
    log::printf("Stopped on {}: {} requests left unfinished, {} device connections closed", strsignal(sig),
                unfinished, closed ? std::to_string(d.closing.get()) : std::string("not all"));
    return 0;
}

// Puts the routes, the metrics and the bounds in place; the exit status
// when a setting cannot be used.
std::optional<int> wire(Daemon& d, const config::Settings& settings) {
    if (!settings.tlsCert.empty()) {
        if (Error err = d.server.useTls(settings.tlsCert, settings.tlsKey)) return refuseStart(err.text());
    }
    if (!settings.tokenFile.empty()) {
        std::string token;
        if (std::string err = config::readTokenFile(settings.tokenFile, token); !err.empty()) return refuseStart(err);
        // The page and its files load without the token; the page asks for
        // it before its first API call.
        std::vector<std::string> open{"/healthz"};
        for (const auto& [path, asset] : http::pagePaths(http::uiAssets())) open.push_back(path);
        d.server.requireBearerToken(std::move(token), std::move(open));
    }
    debugvars::publish("pool_connections", [&d] { return Value{static_cast<std::int64_t>(d.pool.size())}; });
    d.gateway.setMetrics(&d.registry);
    d.server.observe([&d](std::string_view path, int status, std::chrono::nanoseconds took) {
        d.registry.countRequest(path, status, took);
    });
    d.server.route("/debug/vars", [](std::string_view m, std::string_view) { return http::debugVarsAnswer(m, debugvars::render()); });
    d.server.route("/healthz", [](std::string_view m, std::string_view) { return http::healthAnswer(m); });
    d.server.route("/metrics", [&d](std::string_view m, std::string_view) {
        return http::metricsAnswer(m, d.registry, http::connectionStates(d.pool));
    });
    d.server.route("/connect", [&d](std::string_view m, std::string_view b) { return d.gateway.handleConnect(m, b); });
    d.server.route("/read", [&d](std::string_view m, std::string_view b) { return d.gateway.handleRead(m, b); });
    d.server.route("/write", [&d](std::string_view m, std::string_view b) { return d.gateway.handleWrite(m, b); });
    d.server.route("/disconnect", [&d](std::string_view m, std::string_view b) { return d.gateway.handleDisconnect(m, b); });
    d.server.route("/browse", [&d](std::string_view m, std::string_view b) { return d.gateway.handleBrowse(m, b); });
    d.server.route("/connections", [&d](std::string_view m, std::string_view) {
        return http::connectionsAnswer(m, d.registry.report(http::connectionStates(d.pool)));
    });
    for (const auto& [path, asset] : http::pagePaths(http::uiAssets())) {
        d.server.route(path, [asset](std::string_view m, std::string_view) { return http::pageAnswer(m, *asset); });
    }
    return std::nullopt;
}

// The OPC UA certificate store of the settings, handed to the opcua rows;
// nothing is read or written until a secure connect needs it. Without a
// folder (no default could be found) secure connects are refused.
void useOpcUaStore(const config::Settings& settings) {
    if (settings.opcuaPki.empty()) return;
    opcua::security::PkiSettings pki;
    pki.root = settings.opcuaPki;
    pki.certificateFile = settings.opcuaCert;
    pki.privateKeyFile = settings.opcuaKey;
    opcua::useCertificateStore(std::make_shared<opcua::security::PkiStore>(std::move(pki)));
}

// Reads the options, wires the parts and serves until a stop signal or a
// failed listener; the exit status.
int serve(int argc, char** argv, ConnectorTable connectors) {
    debugvars::setCommandLine(argc, argv);
    config::Settings settings;
    if (auto status = readSettings(argc, argv, settings)) return *status;
    // Before any thread starts, so that every thread inherits the mask.
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    raiseOpenFilesLimit();
    // A client gone mid-answer must fail that write, not end the process
    // (TLS writes cannot ask for MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);

    useOpcUaStore(settings);
    Daemon& d = *new Daemon(settings, std::move(connectors));
    if (auto status = wire(d, settings)) return *status;
    watchStopSignals(d.server, d.stopSignal);
    log::printf("Starting Modular Tarnel-Gateway Daemon on {}://localhost:{}", settings.tlsCert.empty() ? "http" : "https",
                settings.listenPort);
    Error err = d.server.listenAndServe(settings.listenHost, settings.listenPort);
    if (!err && d.stopSignal.load() != 0) return finishStop(d, d.stopSignal.load());
    log::line("Failed to start gateway server: " + err.text());
    return 1;
}

}  // namespace

ConnectorTable standardConnectors() {
    return {
        {"s7", s7::s7Row()},
        {"modbus", modbus::tcpRow()},
        {"modbus-tcp", modbus::tcpRow()},
        {"modbus-rtu", modbus::rtuRow()},
        {"modbus-serial", modbus::rtuRow()},
        {"opcua", opcua::opcuaRow()},
    };
}

void exitProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Not exit(): threads still at work must not see the process's objects
    // destroyed under them.
    std::_Exit(status);
}

void runDaemon(int argc, char** argv, ConnectorTable connectors) { exitProcess(serve(argc, argv, std::move(connectors))); }

}  // namespace tarnel
