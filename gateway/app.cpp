#include "app.h"

#include "api/handlers.h"
#include "config/options.h"
#include "http/debug_vars.h"
#include "http/server.h"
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

// A setting the daemon cannot start with: one line, exit status 2.
[[noreturn]] void refuseStart(const std::string& why) {
    log::line(fmt::format("Invalid option: {}; run tarnel_gateway --help", why));
    std::fflush(stderr);
    std::_Exit(2);
}

config::Settings settingsFrom(int argc, char** argv) {
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    config::Parsed p = config::parse(args, [](const char* name) { return std::getenv(name); });
    if (!p.error.empty()) refuseStart(p.error);
    if (p.settings.help) {
        std::fputs(config::usage().c_str(), stdout);
        std::fflush(stdout);
        std::_Exit(0);
    }
    if (p.settings.version) {
        std::printf("tarnel_gateway %s\n", TARNEL_VERSION);
        std::fflush(stdout);
        std::_Exit(0);
    }
    return p.settings;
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
        std::fflush(stderr);
        std::_Exit(1);
    }).detach();
}

// After the server has stopped: lets requests under way finish, closes every
// pooled driver so devices see their connections end, logs one line, exits 0.
[[noreturn]] void finishStop(http::Server& server, ConnectionPool& pool, int sig) {
    const std::size_t unfinished = server.drain(kDrainLimit);
    auto closing = std::async(std::launch::async, [&pool] { return pool.CloseAll(); });
    const bool closed = closing.wait_for(kCloseLimit) == std::future_status::ready;
    log::printf("Stopped on {}: {} requests left unfinished, {} device connections closed", strsignal(sig),
                unfinished, closed ? std::to_string(closing.get()) : std::string("not all"));
    std::fflush(stderr);
    std::_Exit(0);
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

void runDaemon(int argc, char** argv, ConnectorTable connectors) {
    debugvars::setCommandLine(argc, argv);
    const config::Settings settings = settingsFrom(argc, argv);
    // Before any thread starts, so that every thread inherits the mask.
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    raiseOpenFilesLimit();
    // A client gone mid-answer must fail that write, not end the process
    // (TLS writes cannot ask for MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);
    static ConnectionPool pool;
    static GatewayServer gateway(pool, std::move(connectors), SerialAllowList(settings.allowSerial));
    debugvars::publish("pool_connections", [] { return Value{static_cast<std::int64_t>(pool.size())}; });

    static http::Server server(settings.limits);
    if (!settings.tlsCert.empty()) {
        if (Error err = server.useTls(settings.tlsCert, settings.tlsKey)) refuseStart(err.text());
    }
    if (!settings.tokenFile.empty()) {
        std::string token;
        if (std::string err = config::readTokenFile(settings.tokenFile, token); !err.empty()) refuseStart(err);
        server.requireBearerToken(std::move(token), {"/healthz"});
    }
    server.route("/debug/vars", [](std::string_view method, std::string_view) {
        HttpAnswer a{200, false, debugvars::render()};
        if (method == "HEAD") a.body.clear();
        return a;
    });
    // For load balancers and service monitors: 200 while the daemon serves.
    server.route("/healthz", [](std::string_view method, std::string_view) {
        if (method != "GET" && method != "HEAD") return methodNotAllowed();
        HttpAnswer a{200, true, "ok"};
        if (method == "HEAD") a.body.clear();
        return a;
    });
    server.route("/connect", [](auto m, auto b) { return gateway.handleConnect(m, b); });
    server.route("/read", [](auto m, auto b) { return gateway.handleRead(m, b); });
    server.route("/write", [](auto m, auto b) { return gateway.handleWrite(m, b); });
    server.route("/disconnect", [](auto m, auto b) { return gateway.handleDisconnect(m, b); });

    static metrics::Registry registry({"/connect", "/read", "/write", "/disconnect", "/debug/vars", "/healthz", "/metrics"});
    gateway.setMetrics(&registry);
    server.observe([](std::string_view path, int status, std::chrono::nanoseconds took) {
        registry.countRequest(path, status, took);
    });
    // Prometheus text exposition.
    server.route("/metrics", [](std::string_view method, std::string_view) {
        if (method != "GET" && method != "HEAD") return methodNotAllowed();
        std::vector<metrics::ConnectionState> states;
        for (auto& [id, driver] : pool.Entries()) {
            const LinkHealth h = driver->Health();
            states.push_back({id, h.connected, h.reconnects});
        }
        HttpAnswer a{200, true, method == "HEAD" ? std::string() : registry.render(states)};
        a.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        return a;
    });

    static std::atomic<int> stopSignal{0};
    watchStopSignals(server, stopSignal);
    log::printf("Starting Modular Tarnel-Gateway Daemon on {}://localhost:{}", settings.tlsCert.empty() ? "http" : "https",
                settings.listenPort);
    Error err = server.listenAndServe(settings.listenHost, settings.listenPort);
    if (!err && stopSignal.load() != 0) finishStop(server, pool, stopSignal.load());
    log::fatal("Failed to start gateway server: " + err.text());
}

}  // namespace tarnel
