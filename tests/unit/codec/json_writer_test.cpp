/*
 * Checks the text the writer produces for doubles, strings and whole values. The first tests call
 * write_json_double and write_json_string directly, both of which append to a string. The others
 * go through read_json, either to prove that the written digits give back the same double or to
 * build the value that compact_text prints.
 */
#include "json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json_reader.h"

namespace brevmark {
namespace {

std::string double_text(double d) {
    std::string out;
    write_json_double(out, d);
    return out;
}

// Whole values keep a trailing .0 so that they read back as doubles. In these cases plain notation
// runs from 0.00001 to below 1e16, and the exponent form takes over outside that range. NaN and
// the infinities have no JSON form and become null.
TEST(JsonWriter, DoubleForms) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {3, "3.0"},
        {0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {0.1, "0.1"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-1e100, "-1e+100"},
        {123.456, "123.456"},
        {9007199254740993.0, "9007199254740992.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(double_text(c.value), c.text) << c.text;
    }
}

TEST(JsonWriter, FiniteDoublesReadBackExactly) {
    // Includes values next to the switch of notation, 1e-5 and 9.999999999999999e15, and the
    // smallest subnormal and normal doubles.
    const double samples[] = {0.1, 1.0 / 3, 2.0 / 3 * 1e-5, 6.02214076e23, 1e-5, 9.999999999999999e15,
                              1e21, 4.9406564584124654e-324, 2.2250738585072014e-308};
    for (double d : samples) {
        for (double v : {d, -d}) {
            std::string text = double_text(v);
            auto r = read_json(text);
            ASSERT_TRUE(r.ok()) << text;
            EXPECT_EQ(r.value.number_as_double(), v) << text;
        }
    }
}

TEST(JsonWriter, StringEscapes) {
    const struct {
        // A std::string rather than a pointer, because one case starts with a zero byte and needs
        // its explicit length of 4.
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \xe2\x80\xa8\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonWriter, CompactTextOfValues) {
    const struct {
        const char* json;
        const char* text;
    } cases[] = {
        {"true", "true"},
        {"42", "42"},
        {"-3", "-3"},
        {"2.5", "2.5"},
        {"3.0", "3.0"},
        {"[1,2]", "[1,2]"},
        {"null", "null"},
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {R"("text")", "text"},
        {R"("a\nb")", "a\nb"},
        {R"(["a\nb",{"k":"\"q"}])", R"(["a\nb",{"k":"\"q"}])"},
        {" [ 1 , { } , [ ] ] ", "[1,{},[]]"},
    };
    for (const auto& c : cases) {
        auto r = read_json(c.json);
        ASSERT_TRUE(r.ok()) << c.json;
        // A string at the top level comes out raw, without quotes or escapes, while a string
        // inside an array or object keeps both.
        EXPECT_EQ(compact_text(r.value), c.text) << c.json;
    }
}

}  // namespace
}  // namespace brevmark
