// The primary host application's STATE message: {"online":true,"timestamp":1700000000000}.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnel::edge {

struct HostState {
    bool online = false;
    std::uint64_t timestamp = 0;
};

// Nothing when the text is not a JSON object with a boolean "online" and an
// unsigned integer "timestamp".
std::optional<HostState> parseHostState(std::string_view payload);

// Follows the primary host's state; a message older than the last one seen
// is ignored.
class HostStateTracker {
public:
    // True when the message was taken (not older than the last one).
    bool take(const HostState& state);
    bool online() const { return online_; }

private:
    bool seen_ = false;
    bool online_ = false;
    std::uint64_t timestamp_ = 0;
};

}  // namespace tarnel::edge
