/*
 * Pins the text of numbers, quoted strings, type names and nested values to what Go's fmt package
 * prints for them. The number rules are tested first by themselves and then again inside values,
 * lists and maps, which use the same notation.
 */
#include "util/gofmt.h"
#include "core/value_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnel::gofmt {
namespace {

TEST(GoFormat, FloatV) {
    // The exponent form starts at 1e6 and below 1e-4: 999999 and 0.0001 stay plain, while 1e6 and
    // 2.5e-5 do not. The digits are the fewest that read back as the same double, so 0.1 + 0.2
    // needs seventeen, and the exponent has at least two digits.
    const struct {
        double in;
        const char* want;
    } cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1, "1"},
        {3.14, "3.14"},
        {-2.5, "-2.5"},
        {123456, "123456"},
        {999999, "999999"},
        {1e6, "1e+06"},
        {1234567, "1.234567e+06"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {2.5e-5, "2.5e-05"},
        {1e-7, "1e-07"},
        {1e21, "1e+21"},
        {1e100, "1e+100"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatFloatV(c.in), c.want) << c.want;
}

TEST(GoFormat, Float32V) {
    // The fewest digits are sought for a float, not for the double it widens to: 0.1f would
    // otherwise print as 0.10000000149011612.
    const struct {
        float in;
        const char* want;
    } cases[] = {
        {3.14f, "3.14"},
        {0.1f, "0.1"},
        {16777216.0f, "1.6777216e+07"},
        {1e-5f, "1e-05"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatFloat32V(c.in), c.want) << c.want;
}

TEST(GoFormat, Quote) {
    const struct {
        std::string in;
        const char* want;
    } cases[] = {
        {"", R"("")"},
        {"hr:1", R"("hr:1")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
        {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"h\xC3\xA9llo \xE2\x82\xAC", "\"h\xC3\xA9llo \xE2\x82\xAC\""},
        {"bad\xff\xfe", R"("bad\xff\xfe")"},
        {"\xC2\x85", R"("\u0085")"},            // C1 control
        {"\xC2\xA0", R"("\u00a0")"},            // no-break space
        {"\xE2\x80\xA8", R"("\u2028")"},        // line separator
        {"\xEF\xBB\xBF", R"("\ufeff")"},        // byte order mark
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"\xE2\x82", R"("\xe2\x82")"},          // truncated sequence
        {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong encoding
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(GoFormat, TypeNamesAreDistinctPerKind) {
    EXPECT_EQ(typeName(Value{}), "<nil>");
    EXPECT_EQ(typeName(Value{true}), "bool");
    EXPECT_EQ(typeName(Value{1.5}), "float64");
    EXPECT_EQ(typeName(Value{std::int64_t{1}}), "int64");
    EXPECT_EQ(typeName(Value{std::uint64_t{1}}), "uint64");
    EXPECT_EQ(typeName(Value{"x"}), "string");
    EXPECT_EQ(typeName(Value{ValueList{}}), "[]interface {}");
    EXPECT_EQ(typeName(Value{ValueMap{}}), "map[string]interface {}");
}

TEST(GoFormat, ValueV) {
    EXPECT_EQ(formatValueV(Value{}), "<nil>");
    EXPECT_EQ(formatValueV(Value{2.0}), "2");
    EXPECT_EQ(formatValueV(Value{1e6}), "1e+06");
    EXPECT_EQ(formatValueV(Value{"text"}), "text");
    EXPECT_EQ(formatValueV(Value{ValueList{Value{1}, Value{false}, Value{"a"}}}), "[1 false a]");
    // The keys come out sorted, whatever order they were given in, so the text is repeatable.
    EXPECT_EQ(formatValueV(Value{ValueMap{{"b", Value{2}}, {"a", Value{1}}}}), "map[a:1 b:2]");
}

}  // namespace
}  // namespace tarnel::gofmt
