#include "util/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace tarnel::log {
namespace {

spdlog::logger& logger() {
    // One process-wide logger; stderr_sink_mt writes each line whole under
    // its own lock, so lines from different threads never interleave.
    static std::shared_ptr<spdlog::logger> instance = [] {
        auto l = std::make_shared<spdlog::logger>("tarnel", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
        l->set_level(spdlog::level::trace);
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return *instance;
}

}  // namespace

void line(std::string_view message) {
    try {
        logger().info(message);
    } catch (...) {
        // Logging must never take a caller down.
    }
}

void fatal(std::string_view message) {
    line(message);
    std::fflush(stderr);
    ::_exit(1);
}

}  // namespace tarnel::log
