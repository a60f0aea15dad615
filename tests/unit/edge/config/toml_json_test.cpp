/*
 * Checks the conversion of a TOML table to compact JSON text. Each case is a whole TOML document
 * whose connect table goes through one helper. The first test compares the JSON exactly; the
 * second expects no result and reads the reason and line from the error.
 */
#include "edge/config/toml_json.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::edge {
namespace {

// The document must have a connect table, because as_table() gives null for anything else and the
// result is dereferenced. "device.connect" is the prefix of the paths in error reasons, as in
// device.connect.x.y[1].
std::optional<std::string> convert(std::string_view doc, TomlJsonError& error) {
    const toml::table root = toml::parse(doc);
    return tomlTableToJson(*root["connect"].as_table(), "device.connect", error);
}

TEST(TomlJson, WritesEveryValueKindAsCompactJson) {
    // Keys come out sorted, not in document order: protocol, ip, port becomes ip, port, protocol.
    // Floats stay recognisable as floats, so 2.0 is not shortened to 2.
    const std::pair<const char*, const char*> cases[] = {
        {R"(connect = {})", R"({})"},
        {R"(connect = { protocol = "modbus", ip = "10.0.0.5", port = 502, slave_id = 1 })",
         R"({"ip":"10.0.0.5","port":502,"protocol":"modbus","slave_id":1})"},
        {R"(connect = { a = -9223372036854775808, b = 0x10 })", R"({"a":-9223372036854775808,"b":16})"},
        {R"(connect = { a = 1.5, b = 2.0, c = -0.0, d = 1e300, e = 0.1 })",
         R"({"a":1.5,"b":2.0,"c":-0.0,"d":1e+300,"e":0.1})"},
        {R"(connect = { on = true, off = false })", R"({"off":false,"on":true})"},
        {R"(connect = { list = [1, "two", [3.5], { x = 4 }], empty = [] })",
         R"({"empty":[],"list":[1,"two",[3.5],{"x":4}]})"},
        {"[connect]\nprotocol = \"opcua\"\n[connect.security]\nmode = \"None\"\n",
         R"({"protocol":"opcua","security":{"mode":"None"}})"},
        {R"(connect = { s = "q\"b\\s/\b\f\n\r\t\u0001\u001f" })",
         R"({"s":"q\"b\\s/\b\f\n\r\t\u0001\u001f"})"},
        {R"(connect = { "key with \"quotes\"" = "µ°C ✓" })", R"({"key with \"quotes\"":"µ°C ✓"})"},
    };
    for (const auto& [doc, json] : cases) {
        TomlJsonError error;
        const auto out = convert(doc, error);
        ASSERT_TRUE(out.has_value()) << doc << ": " << error.reason;
        EXPECT_EQ(*out, json) << doc;
    }
}

TEST(TomlJson, RefusesValuesWithoutAJsonForm) {
    struct Case {
        const char* doc;
        const char* reason;
        std::uint32_t line;
    };
    const Case cases[] = {
        {"connect = { a = 1979-05-27 }", "device.connect.a is a date or time", 1},
        {"connect = { a = 07:32:00 }", "device.connect.a is a date or time", 1},
        {"\n[connect]\nb = 1979-05-27T07:32:00Z", "device.connect.b is a date or time", 3},
        {"connect = { x = { y = [1, inf] } }", "device.connect.x.y[1] must be a finite number", 1},
        {"connect = { n = nan }", "device.connect.n must be a finite number", 1},
    };
    for (const Case& c : cases) {
        TomlJsonError error;
        EXPECT_FALSE(convert(c.doc, error).has_value()) << c.doc;
        EXPECT_NE(error.reason.find(c.reason), std::string::npos) << c.doc << " -> " << error.reason;
        EXPECT_EQ(error.line, c.line) << c.doc;
    }
}

}  // namespace
}  // namespace tarnel::edge
