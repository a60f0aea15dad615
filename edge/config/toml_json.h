// A TOML table written as compact JSON object text, for the body of the
// gateway's /connect request.
#pragma once

#include "edge/common/json_string.h"

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tarnel::edge {

struct TomlJsonError {
    std::string reason;     // names the offending key, below `name`
    std::uint32_t line = 0; // line of the offending value; 0 when unknown
};

// Strings, integers, floats, booleans, arrays and tables map to their JSON
// counterparts; dates and times, and floats that are infinite or not a number,
// have no JSON form and are refused. `name` is the table's own key, used in
// error texts ("device.connect").
std::optional<std::string> tomlTableToJson(const toml::table& table, const std::string& name, TomlJsonError& error);

}  // namespace tarnel::edge
