// Checked access to the keys of a parsed TOML document: unknown keys, missing
// keys and values of the wrong type become "<path>:<line>: <reason>" texts.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnel::edge {

// One key of a table, present or not. line is the value's line when present,
// else the line of the table's header.
struct TomlField {
    const toml::node* node = nullptr;
    std::string name;  // dotted, as the user would write it: "mqtt.keepalive"
    std::uint32_t line = 1;
    explicit operator bool() const { return node != nullptr; }
};

class TomlFields {
public:
    // error receives the failure texts; path prefixes them.
    TomlFields(std::string path, std::string& error) : path_(std::move(path)), error_(error) {}

    // Sets the error to "<path>:<line>: <reason>" and returns false.
    bool fail(std::uint32_t line, const std::string& reason);

    // The line of a table's header; for a table made implicitly (only its
    // subtables written) the first line of its content; 1 when neither is known.
    static std::uint32_t headerLine(const toml::table& table);
    static std::uint32_t lineOf(const toml::node& node, std::uint32_t fallback);

    TomlField field(const toml::table& table, std::string_view tableName, std::string_view key) const;

    // Refuses any key of table not in known, at its line.
    bool onlyKnownKeys(const toml::table& table, std::string_view tableName,
                       std::initializer_list<std::string_view> known);

    // Fails with "missing <name>" when the field is absent.
    bool require(const TomlField& field);

    // Type checks of a present field; `what` completes "<name> must be …",
    // e.g. "a string such as \"30s\"".
    bool string(const TomlField& field, std::string_view what, std::string& out);
    bool nonEmptyString(const TomlField& field, std::string_view what, std::string& out);
    bool boolean(const TomlField& field, bool& out);
    const toml::table* table(const TomlField& field, std::string_view what);
    const toml::array* arrayOfTables(const TomlField& field, std::string_view what);

private:
    std::string path_;
    std::string& error_;
};

}  // namespace tarnel::edge
