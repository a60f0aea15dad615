/*
 * Parses the host's STATE text strictly, then lets the tracker decide by timestamp whether it
 * replaces the state held.
 */
#include "edge/sparkplug/host_state.h"

#include <boost/json/parse.hpp>

namespace tarnel::edge {

std::optional<HostState> parseHostState(std::string_view payload) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(payload, ec);
    if (ec || !doc.is_object()) return std::nullopt;
    const auto& obj = doc.as_object();
    const auto* online = obj.if_contains("online");
    const auto* timestamp = obj.if_contains("timestamp");
    if (!online || !online->is_bool() || !timestamp) return std::nullopt;
    HostState s;
    s.online = online->get_bool();
    // Boost.JSON uses uint64 only for integers too large for int64, so 1700000000000 arrives
    // through the second branch. Negative and floating-point values are refused.
    if (timestamp->is_uint64()) s.timestamp = timestamp->get_uint64();
    else if (timestamp->is_int64() && timestamp->get_int64() >= 0) s.timestamp = static_cast<std::uint64_t>(timestamp->get_int64());
    else return std::nullopt;
    return s;
}

bool HostStateTracker::take(const HostState& state) {
    // An equal timestamp is accepted, so of two such messages the later arrival wins.
    if (seen_ && state.timestamp < timestamp_) return false;
    seen_ = true;
    timestamp_ = state.timestamp;
    online_ = state.online;
    return true;
}

}  // namespace tarnel::edge
