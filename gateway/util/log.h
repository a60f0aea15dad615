// The process-wide logger: whole lines on standard error, each starting with
// the local time as "YYYY/MM/DD HH:MM:SS " and nothing else.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tarnel::log {

void line(std::string_view message);

// Writes the line and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
    line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tarnel::log
