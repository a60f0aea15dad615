#include "api/serial_allow_list.h"

#include <fmt/format.h>
#include <fnmatch.h>
#include <climits>
#include <cerrno>
#include <cstdlib>

namespace tarnel {

std::vector<std::string> SerialAllowList::standard() {
    return {"/dev/ttyS*",         "/dev/ttyUSB*",         "/dev/ttyACM*", "/dev/ttyAMA*",
            "/dev/serial/by-id/*", "/dev/serial/by-path/*", "/dev/pts/*"};
}

bool SerialAllowList::allows(std::string_view path) const {
    const std::string p(path);
    if (p.find('\0') != std::string::npos) return false;
    // A pattern's * never spans a '/', but "." and ".." could still walk
    // out of an allowed folder: /dev/serial/by-id/.. names /dev/serial.
    for (std::size_t start = 0; start <= p.size();) {
        const std::size_t end = std::min(p.find('/', start), p.size());
        const std::string_view part = std::string_view(p).substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    if (matches(p)) return true;
    // A link elsewhere (a pseudo-terminal's link in a test folder, a name
    // of one's own for /dev/ttyUSB0) counts by what it points to.
    char target[PATH_MAX];
    if (::realpath(p.c_str(), target) != nullptr) return matches(target);
    // Nothing there: the open fails with its own error and opens nothing.
    return errno == ENOENT;
}

bool SerialAllowList::matches(const std::string& path) const {
    for (const std::string& pattern : patterns_)
        if (::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0) return true;
    return false;
}

std::string SerialAllowList::refusal(std::string_view path) const {
    return fmt::format("serial device {:?} is not allowed; allowed: {} (see --allow-serial)", path,
                       patterns_.empty() ? std::string("none") : fmt::format("{}", fmt::join(patterns_, ", ")));
}

}  // namespace tarnel
