/*
 * Checks read_json in both directions: which texts it accepts and what value they give, and which
 * it refuses and where the error points. Each case parses a literal and tests ok() before it looks
 * at the value, because the value only matters after a successful parse. Object and string cases
 * compare through compact_text or as_string, so the object cases also rely on the writer.
 */
#include "json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json_writer.h"

namespace brevmark {
namespace {

enum class Kind { Unsigned, Negative, Double };

struct NumberCase {
    const char* text;
    Kind kind;
    // The nearest double, which may differ from the integer: 9007199254740993 is 2^53 + 1 and
    // rounds to 9007199254740992. The last two cases sit at 1 + 2^-53, halfway between two
    // doubles: the exact tie goes to the even 1.0, and one more unit in the last digit tips it
    // upward.
    double as_double;
};

TEST(JsonReader, ClassifiesNumbers) {
    const NumberCase cases[] = {
        {"1", Kind::Unsigned, 1},
        {"0", Kind::Unsigned, 0},
        {"18446744073709551615", Kind::Unsigned, 18446744073709551615.0},
        {"-1", Kind::Negative, -1},
        {"-9223372036854775808", Kind::Negative, -9223372036854775808.0},
        {"1.0", Kind::Double, 1.0},
        {"1e2", Kind::Double, 100.0},
        {"-0", Kind::Double, -0.0},
        {"-0.0", Kind::Double, -0.0},
        {"18446744073709551616", Kind::Double, 18446744073709551616.0},
        {"-9223372036854775809", Kind::Double, -9223372036854775809.0},
        {"0.1", Kind::Double, 0.1},
        {"2.2250738585072011e-308", Kind::Double, 2.2250738585072011e-308},
        {"9007199254740993", Kind::Unsigned, 9007199254740992.0},
        {"1.00000000000000011102230246251565404236316680908203125", Kind::Double, 1.0},
        {"1.00000000000000011102230246251565404236316680908203126", Kind::Double, 1.0000000000000002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_json(c.text);
        ASSERT_TRUE(r.ok()) << r.error;
        switch (c.kind) {
            case Kind::Unsigned: EXPECT_TRUE(r.value.is_unsigned()); break;
            case Kind::Negative: EXPECT_TRUE(r.value.is_negative()); break;
            case Kind::Double: EXPECT_TRUE(r.value.is_double()); break;
        }
        double d = r.value.number_as_double();
        EXPECT_EQ(d, c.as_double);
        // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign needs its own check.
        EXPECT_EQ(std::signbit(d), std::signbit(c.as_double));
    }
}

TEST(JsonReader, ObjectsAreSortedAndLastKeyWins) {
    auto r = read_json(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(compact_text(r.value), R"({"a":2,"b":3})");
    // Keys compare by bytes: upper case before lower case, a prefix first.
    r = read_json(R"({"ab":1,"a":2,"B":3,"é":4})");
    ASSERT_TRUE(r.ok()) << r.error;
    // The first byte of é is 0xC3, above all ASCII letters, so it sorts last.
    EXPECT_EQ(compact_text(r.value), R"({"B":3,"a":2,"ab":1,"é":4})");
}

TEST(JsonReader, NestingLimitIs127) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(read_json(ok).ok());
    std::string too_deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_FALSE(read_json(too_deep).ok());
    // 126 objects around one array make 127 levels, so both kinds count towards the same limit.
    std::string objects;
    for (int i = 0; i < 126; ++i) objects += "{\"a\":";
    objects += "[]";
    objects += std::string(126, '}');
    EXPECT_TRUE(read_json(objects).ok());
}

TEST(JsonReader, RejectsWhatIsNotOneStandardValue) {
    const char* bad[] = {
        "",           "   ",        "1,",          "[1] x",      "[1,]",       "{\"a\":1,}", "// c\n1",
        "/* c */ 1",  "NaN",        "Infinity",    "-",          "01",         "1.",         ".5",
        "'a'",        "\"\\x41\"",  "\"a\tb\"",    "[1] [2]",    "{\"a\" 1}",  "tru",        "nul",
        "\"\xff\"",   "\"\xed\xa0\x80\"",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_json(text).ok());
    }
}

TEST(JsonReader, AcceptsSurroundingWhitespace) {
    for (const char* text : {" 1 ", "\n[1]\r\n\t", "true ", "\"x\"\n"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(read_json(text).ok());
    }
}

TEST(JsonReader, ErrorNamesLineAndColumn) {
    auto r = read_json("[1,\n  2,\n  x]");
    ASSERT_FALSE(r.ok());
    // The x follows two spaces on the third line, so lines and columns both count from 1.
    EXPECT_NE(r.error.find("line 3 column 3"), std::string::npos) << r.error;
    r = read_json("[1] ,");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error.find("line 1 column 5"), std::string::npos) << r.error;
}

TEST(JsonReader, StringsWithEscapesAndLongText) {
    auto r = read_json(R"("a\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value.as_string(), "a\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80");
    std::string long_text(100000, 'x');
    r = read_json("\"" + long_text + "\"");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.as_string(), long_text);
}

}  // namespace
}  // namespace brevmark
