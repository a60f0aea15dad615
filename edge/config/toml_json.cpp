/*
 * Walks a TOML table recursively and appends its JSON text to a single string. appendTable and
 * appendNode call each other, extending the name at each level so that a refusal can point at the
 * exact value. The first value without a JSON form stops the walk: false is passed up through the
 * levels, and tomlTableToJson discards the partial text.
 */
#include "edge/config/toml_json.h"

#include <charconv>
#include <cmath>

namespace tarnel::edge {
namespace {

bool appendNode(std::string& out, const toml::node& node, const std::string& name, TomlJsonError& error);

bool appendTable(std::string& out, const toml::table& table, const std::string& name, TomlJsonError& error) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : table) {
        if (!first) out += ',';
        first = false;
        // Quoted TOML keys may hold characters such as quotes, so keys take the same route as
        // string values.
        appendJsonString(out, key.str());
        out += ':';
        if (!appendNode(out, value, name + "." + std::string(key.str()), error)) return false;
    }
    out += '}';
    return true;
}

bool appendNode(std::string& out, const toml::node& node, const std::string& name, TomlJsonError& error) {
    switch (node.type()) {
    case toml::node_type::table:
        return appendTable(out, *node.as_table(), name, error);
    case toml::node_type::array: {
        out += '[';
        const toml::array& array = *node.as_array();
        for (std::size_t i = 0; i < array.size(); ++i) {
            if (i) out += ',';
            // The index becomes part of the name: the second element of "device.connect.tags" is
            // reported as "device.connect.tags[1]".
            if (!appendNode(out, array[i], name + "[" + std::to_string(i) + "]", error)) return false;
        }
        out += ']';
        return true;
    }
    case toml::node_type::string:
        appendJsonString(out, node.as_string()->get());
        return true;
    case toml::node_type::integer:
        out += std::to_string(node.as_integer()->get());
        return true;
    case toml::node_type::floating_point: {
        const double d = node.as_floating_point()->get();
        // This must come before the conversion, since to_chars would write "inf" or "nan" and the
        // output would no longer be JSON.
        if (!std::isfinite(d)) {
            error = {name + " must be a finite number (JSON has no infinity or NaN)", node.source().begin.line};
            return false;
        }
        char buffer[64];
        // Without a format argument, to_chars writes the shortest text that reads back as the same
        // double, with '.' as the decimal point in any locale. That takes far fewer than 64
        // characters, so the result's error code is not examined.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
        std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
        out += text;
        // Keep a float a float for the reader: 2.0 goes out as 2.0, not 2.
        if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
        return true;
    }
    case toml::node_type::boolean:
        out += node.as_boolean()->get() ? "true" : "false";
        return true;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
        error = {name + " is a date or time, which has no JSON form; write it as a string", node.source().begin.line};
        return false;
    case toml::node_type::none:
        break;
    }
    error = {name + " has a value of an unknown kind", node.source().begin.line};
    return false;
}

}  // namespace


std::optional<std::string> tomlTableToJson(const toml::table& table, const std::string& name, TomlJsonError& error) {
    std::string out;
    if (!appendTable(out, table, name, error)) return std::nullopt;
    return out;
}

}  // namespace tarnel::edge
