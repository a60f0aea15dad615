// Commands from a host application: NCMD and DCMD payloads.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::edge {

struct CommandMetric {
    std::string name;
    boost::json::value value;  // null when the metric carries none
};

// The metrics of a command payload; nothing when the bytes are not a valid
// payload. A metric without a name is kept with an empty name.
std::optional<std::vector<CommandMetric>> decodeCommand(std::string_view payload);

// True when the node command asks for a rebirth ("Node Control/Rebirth" true).
bool asksRebirth(const std::vector<CommandMetric>& metrics);

inline constexpr std::string_view kRebirthMetric = "Node Control/Rebirth";
inline constexpr std::string_view kBdSeqMetric = "bdSeq";

}  // namespace tarnel::edge
