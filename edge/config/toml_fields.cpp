/*
 * Looks up keys in parsed TOML tables and turns missing keys, unknown keys and wrong types into
 * error texts with a path and line. field() returns a TomlField whether or not the key exists;
 * callers must test it or pass it to require() before a type check, because those dereference the
 * node without a null test. Failures go through fail(), which overwrites the shared error string,
 * so the latest one remains.
 */
#include "edge/config/toml_fields.h"

namespace tarnel::edge {

bool TomlFields::fail(std::uint32_t line, const std::string& reason) {
    error_ = path_ + ":" + std::to_string(line ? line : 1) + ": " + reason;
    return false;
}

std::uint32_t TomlFields::lineOf(const toml::node& node, std::uint32_t fallback) {
    const std::uint32_t line = node.source().begin.line;
    return line ? line : fallback;
}

std::uint32_t TomlFields::headerLine(const toml::table& table) {
    if (table.source().begin.line) return table.source().begin.line;
    std::uint32_t first = 0;
    for (const auto& [key, value] : table) {
        const std::uint32_t line = key.source().begin.line ? key.source().begin.line : value.source().begin.line;
        if (line && (!first || line < first)) first = line;
    }
    return first ? first : 1;
}

TomlField TomlFields::field(const toml::table& table, std::string_view tableName, std::string_view key) const {
    TomlField f;
    f.name = tableName.empty() ? std::string(key) : std::string(tableName) + "." + std::string(key);
    f.node = table.get(key);
    f.line = f.node ? lineOf(*f.node, headerLine(table)) : headerLine(table);
    return f;
}

bool TomlFields::onlyKnownKeys(const toml::table& table, std::string_view tableName,
                               std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : table) {
        bool isKnown = false;
        for (const std::string_view k : known) isKnown = isKnown || k == key.str();
        if (isKnown) continue;
        std::string list;
        for (const std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
        const std::string name =
            tableName.empty() ? std::string(key.str()) : std::string(tableName) + "." + std::string(key.str());
        const std::uint32_t line = key.source().begin.line ? key.source().begin.line : lineOf(value, headerLine(table));
        const bool isTable = value.is_table() || value.is_array_of_tables();
        // Stops at the first unknown key met. With table "mqtt", key "foo" and known keys a and b,
        // the reason reads "unknown key mqtt.foo ([mqtt] holds a, b)".
        return fail(line, std::string(isTable ? "unknown table [" + name + "]" : "unknown key " + name) + " (" +
                              (tableName.empty() ? "the file" : std::string("[") + std::string(tableName) + "]") +
                              " holds " + list + ")");
    }
    return true;
}

bool TomlFields::require(const TomlField& field) {
    if (field) return true;
    return fail(field.line, "missing " + field.name);
}

bool TomlFields::string(const TomlField& field, std::string_view what, std::string& out) {
    if (const auto* s = field.node->as_string()) {
        out = s->get();
        return true;
    }
    return fail(field.line, field.name + " must be " + std::string(what));
}

bool TomlFields::nonEmptyString(const TomlField& field, std::string_view what, std::string& out) {
    if (!string(field, what, out)) return false;
    // string() has already stored the value by now, so out is overwritten with an empty string
    // even though the check fails.
    if (out.empty()) return fail(field.line, field.name + " must not be empty");
    return true;
}

bool TomlFields::boolean(const TomlField& field, bool& out) {
    if (const auto* b = field.node->as_boolean()) {
        out = b->get();
        return true;
    }
    return fail(field.line, field.name + " must be true or false");
}

const toml::table* TomlFields::table(const TomlField& field, std::string_view what) {
    if (const auto* t = field.node->as_table()) return t;
    fail(field.line, field.name + " must be " + std::string(what));
    return nullptr;
}

const toml::array* TomlFields::arrayOfTables(const TomlField& field, std::string_view what) {
    const auto* a = field.node->as_array();
    // toml++ does not count an empty array as an array of tables, so a key written as [] is
    // refused here too.
    if (a && a->is_array_of_tables()) return a;
    fail(field.line, field.name + " must be " + std::string(what));
    return nullptr;
}

}  // namespace tarnel::edge
