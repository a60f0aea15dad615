// tarnel_edge: a Sparkplug B edge node that reads points through the
// gateway's HTTP API and publishes them to an MQTT broker.
#include "edge/config/load_config.h"
#include "edge/node/edge_node.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "usage: tarnel_edge --config PATH\n"
    "  --config PATH   the settings file (TOML); TARNEL_EDGE_CONFIG names it when not given\n"
    "  --version       prints the version\n";

// The exit code tells the causes apart: 0 for a printed version or help text and for a normal
// stop, 2 for bad arguments or settings, 1 when the node cannot start.
int run(int argc, char** argv) {
    std::string path;
    // TARNEL_EDGE_CONFIG is taken first so that a --config argument overwrites it; of several
    // --config arguments the last one wins.
    if (const char* env = std::getenv("TARNEL_EDGE_CONFIG")) path = env;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version") {
            std::printf("tarnel_edge %s\n", TARNEL_VERSION);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // A --config with no value after it fails this test and the next one, and so ends as an
        // unknown argument.
        if (arg == "--config" && i + 1 < argc) {
            path = argv[++i];
        } else if (arg.rfind("--config=", 0) == 0) {
            // The prefix is 9 characters long: --config=a.toml gives a.toml, and --config= alone
            // leaves an empty path, even with the variable set.
            path = std::string(arg.substr(9));
        } else {
            std::fprintf(stderr, "tarnel_edge: unknown argument %.*s\n%s", static_cast<int>(arg.size()), arg.data(),
                         kUsage);
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "tarnel_edge: no settings file: give --config PATH or TARNEL_EDGE_CONFIG\n%s", kUsage);
        return 2;
    }
    std::string error;
    std::optional<tarnel::edge::EdgeConfig> config = tarnel::edge::loadEdgeConfig(path, error);
    if (!config) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }

    auto logger = spdlog::stderr_logger_mt("tarnel_edge");
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l %v");
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(logger);
    // A write to a socket that the peer has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    boost::asio::io_context io(1);
    tarnel::edge::EdgeNode node(io, std::move(*config));
    if (!node.start(error)) {
        spdlog::error("cannot start: {}", error);
        return 1;
    }
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        spdlog::info("signal {}: publishing NDEATH and stopping", signal);
        // Blocks until the network thread has closed any session and ended. io.stop() comes after
        // it, so that io.run() returns although other work may still be pending.
        node.stop();
        io.stop();
    });
    io.run();
    spdlog::info("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnel_edge: %s\n", e.what());
        return 1;
    }
}
