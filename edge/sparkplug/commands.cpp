/*
 * Turns a command's bytes into name and value pairs by way of decodePayload's JSON text, and looks
 * for a rebirth request among them. A fault in the document as a whole yields nothing, while a
 * malformed entry in the metrics array does not spoil the others.
 */
#include "edge/sparkplug/commands.h"

#include "edge/sparkplug/payload_codec.h"

#include <boost/json/parse.hpp>

namespace tarnel::edge {

std::optional<std::vector<CommandMetric>> decodeCommand(std::string_view payload) {
    std::optional<std::string> json = decodePayload(payload);
    if (!json) return std::nullopt;
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(*json, ec);
    if (ec || !doc.is_object()) return std::nullopt;
    const boost::json::value* metrics = doc.as_object().if_contains("metrics");
    // An empty array passes and gives an empty vector, which differs from nullopt.
    if (!metrics || !metrics->is_array()) return std::nullopt;
    std::vector<CommandMetric> out;
    for (const boost::json::value& m : metrics->as_array()) {
        if (!m.is_object()) continue;
        CommandMetric cm;
        if (const auto* name = m.as_object().if_contains("name"); name && name->is_string())
            cm.name = std::string(name->as_string());
        if (const auto* value = m.as_object().if_contains("value")) cm.value = *value;
        out.push_back(std::move(cm));
    }
    return out;
}

// One matching metric anywhere is enough, but its value must be a JSON boolean; 1 or "true" does
// not count.
bool asksRebirth(const std::vector<CommandMetric>& metrics) {
    for (const CommandMetric& m : metrics)
        if (m.name == kRebirthMetric && m.value.is_bool() && m.value.get_bool()) return true;
    return false;
}

}  // namespace tarnel::edge
