/*
 * Checks the exact text the answer writer produces, first for single values and then for whole
 * response records. Expected strings are compared byte for byte, so number format, escaping, key
 * order and the closing newline are all part of what is fixed here. Values go through valueJson,
 * records through their own encode functions.
 */
#include "api/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnel {
namespace {

// writeValue appends to the string it is given, so each call starts from an empty one.
std::string valueJson(const Value& v) {
    std::string out;
    json::writeValue(out, v);
    return out;
}

TEST(AnswerWriter, Doubles) {
    // Digits are the fewest that read back to the same double, hence 0.30000000000000004 for 0.1 +
    // 0.2. Plain notation holds from 0.000001 up to below 1e21; outside that an exponent is used,
    // with a plus sign when positive and no zero padding, as in 1e-7.
    const struct {
        double in;
        const char* want;
    } cases[] = {
        {3, "3"},
        {-0.0, "-0"},
        {0, "0"},
        {3.14, "3.14"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {-2.5e-10, "-2.5e-10"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {16777217.0, "16777217"},
        // Not representable in JSON: written as null rather than breaking the body.
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(valueJson(Value{c.in}), c.want) << c.want;
}

TEST(AnswerWriter, Strings) {
    const struct {
        std::string in;
        const char* want;
    } cases[] = {
        {"plain", R"("plain")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"back\\slash", R"("back\\slash")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"bad\xff" "byte\xE2\x82", R"("bad\ufffdbyte\ufffd\ufffd")"},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(valueJson(Value{c.in}), c.want) << c.want;
}

TEST(AnswerWriter, DynamicValues) {
    EXPECT_EQ(valueJson(Value{}), "null");
    EXPECT_EQ(valueJson(Value{true}), "true");
    // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
    // 64-bit literal before the minus applies.
    EXPECT_EQ(valueJson(Value{std::int64_t{-9223372036854775807 - 1}}), "-9223372036854775808");
    EXPECT_EQ(valueJson(Value{std::numeric_limits<std::uint64_t>::max()}), "18446744073709551615");
    EXPECT_EQ(valueJson(Value{ValueList{}}), "[]");
    EXPECT_EQ(valueJson(Value{ValueList{Value{1}, Value{2.5}, Value{"x"}, Value{}}}), R"([1,2.5,"x",null])");
    // Keys come out sorted, not in the order given, and are escaped like string values.
    EXPECT_EQ(valueJson(Value{ValueMap{{"z", Value{1}}, {"a<", Value{ValueList{}}}}}), R"({"a\u003c":[],"z":1})");
}

TEST(AnswerWriter, RecordsKeepFieldOrderAndOmitEmptyErrors) {
    EXPECT_EQ(encodeConnectResp({"modbus:tcp:h:502:1", "connected", ""}),
              "{\"connection_id\":\"modbus:tcp:h:502:1\",\"status\":\"connected\"}\n");
    EXPECT_EQ(encodeConnectResp({"", "error", "boom"}),
              "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"boom\"}\n");
    EXPECT_EQ(encodeReadResp({Value{1.5}, "float", ""}), "{\"value\":1.5,\"datatype\":\"float\"}\n");
    // Only an empty error is left out; an empty datatype and a null value are still written.
    EXPECT_EQ(encodeReadResp({Value{}, "", "x"}), "{\"value\":null,\"datatype\":\"\",\"error\":\"x\"}\n");
    EXPECT_EQ(encodeReadResp({Value{std::nan("")}, "float", ""}), "{\"value\":null,\"datatype\":\"float\"}\n");
    EXPECT_EQ(encodeWriteResp({"success", ""}), "{\"status\":\"success\"}\n");
    EXPECT_EQ(encodeWriteResp({"error", "e"}), "{\"status\":\"error\",\"error\":\"e\"}\n");
    EXPECT_EQ(encodeDisconnectResp(), "{\"status\":\"disconnected\"}\n");
}

}  // namespace
}  // namespace tarnel
