/*
 * Writes log lines to standard error through one shared spdlog logger. line escapes control
 * characters when a message has them, so one message cannot spread over several lines, and it
 * swallows logging errors. fatal sends its message the same way and then ends the process with
 * status 1.
 */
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
        // Trace is the lowest level, so each line is flushed as it is written.
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return *instance;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string escapeControls(std::string_view message) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(message.size());
    for (const char ch : message) {
        // Where char is signed, bytes from 0x80 up would be negative and count as controls; the
        // cast lets UTF-8 text through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (!isControl(c)) {
            out.push_back(ch);
            continue;
        }
        out.push_back('\\');
        switch (c) {
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.push_back('x');
                // High half first: 0x1B comes out as \x1b.
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

void line(std::string_view message) {
    try {
        bool clean = true;
        for (const char ch : message) clean = clean && !isControl(static_cast<unsigned char>(ch));
        if (clean)
            logger().info(message);
        else
            logger().info(escapeControls(message));
    } catch (...) {
        // Logging must never take a caller down.
    }
}

void fatal(std::string_view message) {
    line(message);
    // _exit skips exit handlers and does not flush stdio buffers, so stderr is flushed by hand
    // first.
    std::fflush(stderr);
    ::_exit(1);
}

}  // namespace tarnel::log
