// Which serial device paths a /connect may open. Opening a device file can
// have effects of its own (a watchdog starts counting), so a client may only
// name paths that match one of the daemon's patterns: by default the usual
// serial port names and pseudo-terminals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnel {

class SerialAllowList {
public:
    // Shell patterns as fnmatch(3) takes them with FNM_PATHNAME: `*` stays
    // within one path component.
    explicit SerialAllowList(std::vector<std::string> patterns = standard()) : patterns_(std::move(patterns)) {}

    static std::vector<std::string> standard();

    // True when `path` has no "." or ".." component and either it, or the
    // file it resolves to through links, matches a pattern. A path where
    // nothing exists is let through: opening it fails with its own error.
    bool allows(std::string_view path) const;
    // The 400 text for a path that is not allowed.
    std::string refusal(std::string_view path) const;

    const std::vector<std::string>& patterns() const { return patterns_; }

private:
    bool matches(const std::string& path) const;

    std::vector<std::string> patterns_;
};

}  // namespace tarnel
