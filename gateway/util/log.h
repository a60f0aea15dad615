// The process-wide logger: whole lines on standard error, each starting with
// the local time as "YYYY/MM/DD HH:MM:SS " and nothing else.
//
// Messages carry text from clients (identifiers, addresses, device paths,
// URLs), so no message may break or forge a line: every control byte of a
// message (0x00 to 0x1F and 0x7F) is written escaped, line feed as \n,
// carriage return as \r, tab as \t and the others as \xNN in lower-case
// hex. Every other byte, the backslash included, passes unchanged, so a
// message free of control bytes is written exactly as given.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tarnel::log {

// `message` with its control bytes escaped as described above.
std::string escapeControls(std::string_view message);

void line(std::string_view message);

// Writes the line and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
    line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tarnel::log
