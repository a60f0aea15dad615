/*
 * Checks the encoding of metrics JSON into payload bytes. Some tests pin the exact bytes; others
 * parse the result back into a message and look at the member chosen for each datatype, or
 * serialize that message again to compare with the runtime's own output. Refused inputs must fail
 * with a fixed prefix. The last large group compares a quick reader for common input with the
 * general one, which has to give the same metrics wherever the quick one accepts the text.
 */
#include "sessions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "payload_messages.h"
#include "wire_bytes.h"

namespace brevmark {
namespace {

using Payload = sparkplug_b::Payload;
using Metric = sparkplug_b::Payload_Metric;

// The default timestamp of 1000 takes two varint bytes, E8 07: 0x68 is 104, and 7 times 128 adds
// 896.
std::string encode_hex(const char* json, std::uint64_t timestamp = 1000, std::uint64_t seq = 0) {
    auto r = encode_payload_internal(timestamp, seq, json);
    EXPECT_TRUE(r.ok()) << json << ": " << r.error;
    return wire::to_hex(r.value);
}

// Encodes one metric and reads it back.
Metric one_metric(const std::string& element) {
    std::string json = "[" + element + "]";
    // Timestamp 1 and seq 2 differ, so a mix-up of the two would be visible to the tests that look
    // at the metric's timestamp.
    auto r = encode_payload_internal(1, 2, json);
    EXPECT_TRUE(r.ok()) << json << ": " << r.error;
    Payload p;
    EXPECT_EQ(sparkplug_b::parse_payload(reinterpret_cast<const std::uint8_t*>(r.value.data()), r.value.size(), p), "");
    EXPECT_EQ(p.metrics_size(), 1);
    // An empty metric is returned if none was read, because metrics(0) on an empty list would be
    // out of range; the failed check above has already been recorded.
    return p.metrics_size() ? p.metrics(0) : Metric();
}

TEST(Encode, ExactBytes) {
    EXPECT_EQ(encode_hex("[]"), "08 E8 07 18 00");
    EXPECT_EQ(encode_hex(" [ ] \n"), "08 E8 07 18 00");
    // An empty element still gives a metric of five bytes: the payload's timestamp copied into it
    // (18 E8 07) and is_null set (38 01). The payload's seq follows after the metrics as 18 00.
    EXPECT_EQ(encode_hex("[{}]"), "08 E8 07 12 05 18 E8 07 38 01 18 00");
    // The length byte 13 is 19 in decimal: 3 bytes of name, 3 of timestamp, 2 of datatype, 2 of
    // is_null, and 9 for the double with its key.
    EXPECT_EQ(encode_hex(R"([{"name":"t","datatype":10,"value":1.5}])"),
              "08 E8 07 12 13 0A 01 74 18 E8 07 20 0A 38 00 69 00 00 00 00 00 00 F8 3F 18 00");
    // The array form lists name, alias, datatype and value by position. A null alias writes no
    // field, so the bytes equal those of the object form above.
    EXPECT_EQ(encode_hex(R"([["t",null,10,1.5]])"),
              "08 E8 07 12 13 0A 01 74 18 E8 07 20 0A 38 00 69 00 00 00 00 00 00 F8 3F 18 00");
    // name, alias, timestamp, datatype, is_null, value; no datatype for 42.
    EXPECT_EQ(encode_hex(R"([{"value":42,"alias":3,"name":"n","quality":[1,{"x":2}]}])", 1, 9),
              "08 01 12 0D 0A 01 6E 10 03 18 01 38 00 7A 02 34 32 18 09");
    // An unknown datatype is kept as given, 99 being 63 in hex, and the value goes into the string
    // member.
    EXPECT_EQ(encode_hex(R"([{"datatype":99,"value":"v"}])", 0, 0), "08 00 12 09 18 00 20 63 38 00 7A 01 76 18 00");
}

// The bytes written are those the protobuf runtime writes for the same
// message: fields in tag order, minimal varints, data sets included.
TEST(Encode, BytesMatchTheProtobufRuntime) {
    // The name lengths are worked out from the body sizes wanted. With 112 letters the name field
    // takes 114 bytes, the timestamp 11 and is_null 2, which makes 127; one letter more makes 128.
    // For 16384 the name's own length already needs two bytes: 1 + 2 + 16368 + 11 + 2.
    const std::string inputs[] = {
        R"([{"name":"a","alias":18446744073709551615,"datatype":4294967295,"value":"x"}])",
        R"([{"datatype":16,"value":{"columns":["b","a"],"rows":[[1,"x"],[2]]}},{"datatype":9,"value":-0.0}])",
        R"([{"datatype":16,"value":[{}]},{"datatype":16,"value":[true,2.5e300]},{"datatype":13,"value":-1}])",
        R"([{"datatype":3,"value":-1},{"datatype":11,"value":true},{"datatype":10,"value":-0}])",
        // Metric bodies of 127, 128 and 16384 bytes (name, 10-byte timestamp,
        // is_null): one-, two- and three-byte lengths.
        R"([{"name":")" + std::string(112, 'a') + R"("},{"name":")" + std::string(113, 'b') + R"("},)"
        R"({"name":")" + std::string(16368, 'c') + R"("}])",
    };
    for (const std::string& json : inputs) {
        // The largest timestamp needs the full ten varint bytes, in the payload and in each
        // metric; the body sizes above count on it.
        auto r = encode_payload_internal(18446744073709551615ULL, 1, json);
        ASSERT_TRUE(r.ok()) << json;
        Payload p;
        ASSERT_EQ(sparkplug_b::parse_payload(reinterpret_cast<const std::uint8_t*>(r.value.data()), r.value.size(), p), "");
        std::string again;
        ASSERT_EQ(sparkplug_b::serialize_payload(p, again), "");
        // Compared as hex text so that a failure shows readable bytes.
        EXPECT_EQ(wire::to_hex(again), wire::to_hex(r.value)) << json;
    }
}

TEST(Encode, ValueConversionByDatatype) {
    // The datatype picks the member and the JSON value is fitted to it. For 32-bit members the
    // expected number equals the low 32 bits of the integer: -128 gives 4294967168 and 4294967296
    // gives 0. Only JSON integers count as integers there, so 3.0, 1e2, "7" and true all become 0,
    // and a boolean member is true only for a JSON true. Without a datatype, or with one such as
    // 0, 14 or 17, the value is stored as text, with object keys sorted.
    const struct {
        const char* element;
        Metric::ValueCase member;
        std::string expected;  // the member's value as text
    } cases[] = {
        {R"({"datatype":3,"value":-1})", Metric::kIntValue, "4294967295"},
        {R"({"datatype":3,"value":3.0})", Metric::kIntValue, "0"},
        {R"({"datatype":3,"value":"7"})", Metric::kIntValue, "0"},
        {R"({"datatype":7,"value":4294967296})", Metric::kIntValue, "0"},
        {R"({"datatype":7,"value":4294967295})", Metric::kIntValue, "4294967295"},
        {R"({"datatype":1,"value":-128})", Metric::kIntValue, "4294967168"},
        {R"({"datatype":6,"value":9223372036854775807})", Metric::kIntValue, "4294967295"},
        {R"({"datatype":2,"value":9223372036854775808})", Metric::kIntValue, "0"},
        {R"({"datatype":5,"value":true})", Metric::kIntValue, "0"},
        {R"({"datatype":4,"value":-1})", Metric::kLongValue, "18446744073709551615"},
        {R"({"datatype":8,"value":-2})", Metric::kLongValue, "18446744073709551614"},
        // Unsigned 64-bit values keep their value (decoding shows them so).
        {R"({"datatype":8,"value":18446744073709551615})", Metric::kLongValue, "18446744073709551615"},
        {R"({"datatype":4,"value":9223372036854775808})", Metric::kLongValue, "9223372036854775808"},
        {R"({"datatype":13,"value":1700000000000})", Metric::kLongValue, "1700000000000"},
        {R"({"datatype":4,"value":1e2})", Metric::kLongValue, "0"},
        {R"({"datatype":4,"value":[1]})", Metric::kLongValue, "0"},
        {R"({"datatype":11,"value":true})", Metric::kBooleanValue, "true"},
        {R"({"datatype":11,"value":1})", Metric::kBooleanValue, "false"},
        {R"({"datatype":11,"value":"true"})", Metric::kBooleanValue, "false"},
        {R"({"value":42})", Metric::kStringValue, "42"},
        {R"({"datatype":12,"value":"a\nb"})", Metric::kStringValue, "a\nb"},
        {R"({"datatype":12,"value":{"b":1,"a":2}})", Metric::kStringValue, R"({"a":2,"b":1})"},
        {R"({"datatype":17,"value":[1,2]})", Metric::kStringValue, "[1,2]"},
        {R"({"datatype":0,"value":true})", Metric::kStringValue, "true"},
        {R"({"datatype":14,"value":2.5})", Metric::kStringValue, "2.5"},
        {R"({"datatype":15,"value":3.0})", Metric::kStringValue, "3.0"},
        {R"({"datatype":16,"value":[1,2]})", Metric::kDatasetValue, "2 rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        Metric m = one_metric(c.element);
        // A value that does not fit its datatype is stored as 0 or false and is not treated as
        // missing.
        EXPECT_FALSE(m.is_null());
        // Stops the case on a wrong member, since reading another member's text would only add a
        // confusing second failure.
        ASSERT_EQ(m.value_case(), c.member);
        std::string got;
        switch (m.value_case()) {
            case Metric::kIntValue: got = std::to_string(m.int_value()); break;
            case Metric::kLongValue: got = std::to_string(m.long_value()); break;
            case Metric::kBooleanValue: got = m.boolean_value() ? "true" : "false"; break;
            case Metric::kStringValue: got = m.string_value(); break;
            case Metric::kDatasetValue: got = std::to_string(m.dataset_value().rows_size()) + " rows"; break;
            default: break;
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(Encode, FloatAndDoubleConversion) {
    // The two inputs near the largest float lie on either side of a rounding edge: 3.4028235e38 is
    // above the maximum but still rounds down to it, while the halfway point rounds to infinity.
    // 16777217 is 2^24 + 1, which a float cannot hold, and the tie goes to the even 16777216.
    // Values that are not numbers give 0.
    const struct {
        const char* value;
        float expected;
    } floats[] = {
        {"0.1", 0.1f},
        {"1e300", std::numeric_limits<float>::infinity()},
        {"-1e300", -std::numeric_limits<float>::infinity()},
        {"3.4028235e38", std::numeric_limits<float>::max()},           // above the largest float
        {"3.4028235677973366e38", std::numeric_limits<float>::infinity()},  // halfway to 2^128
        {"16777217", 16777216.0f},
        {"-5", -5.0f},
        {"\"1.5\"", 0.0f},
        {"[]", 0.0f},
    };
    for (const auto& c : floats) {
        Metric m = one_metric(std::string(R"({"datatype":9,"value":)") + c.value + "}");
        ASSERT_EQ(m.value_case(), Metric::kFloatValue) << c.value;
        // The comparison is exact on purpose, as a tolerance would hide a value rounded to the
        // neighbouring float.
        EXPECT_EQ(m.float_value(), c.expected) << c.value;
    }
    // The same edges for double: 9007199254740993 is 2^53 + 1 and rounds to the even neighbour,
    // and the largest 64-bit integer rounds up to 2^64.
    const struct {
        const char* value;
        double expected;
    } doubles[] = {
        {"1.5", 1.5}, {"9007199254740993", 9007199254740992.0}, {"-3", -3.0},
        {"18446744073709551615", 18446744073709551616.0}, {"false", 0.0}, {"{}", 0.0},
    };
    for (const auto& c : doubles) {
        Metric m = one_metric(std::string(R"({"datatype":10,"value":)") + c.value + "}");
        ASSERT_EQ(m.value_case(), Metric::kDoubleValue) << c.value;
        EXPECT_EQ(m.double_value(), c.expected) << c.value;
    }
    Metric negative_zero = one_metric(R"({"datatype":10,"value":-0})");
    // Since -0.0 equals 0.0 in a comparison, only the sign bit shows that an integer -0 keeps its
    // sign.
    EXPECT_TRUE(std::signbit(negative_zero.double_value()));
}

TEST(Encode, NoValueMeansIsNull) {
    // A missing value and an explicit null are treated alike, whatever the datatype. For datatype
    // 16 the same holds for a value from which no data set can be made, such as an empty array or
    // an x without y.
    for (const char* element : {R"({})", R"({"datatype":3,"value":null})", R"({"datatype":12})",
                                R"({"datatype":16,"value":{"x":[1]}})", R"({"datatype":16,"value":[]})",
                                R"([null,null,null,null])"}) {
        Metric m = one_metric(element);
        EXPECT_TRUE(m.is_null()) << element;
        EXPECT_EQ(m.value_case(), Metric::VALUE_NOT_SET) << element;
        // The metric gets the payload's timestamp even when it has no value.
        EXPECT_EQ(m.timestamp(), 1u);
    }
}

TEST(Encode, RejectedInputs) {
    // Repeated keys are refused at element level, even for ignored ones such as quality, while
    // repeats inside a value are allowed. Keys differing in case are not repeats, so in the
    // element with "Name" it is the second "name" that fails. An alias or datatype must be a
    // nonnegative integer in range, written without fraction or exponent, and the array form needs
    // exactly four entries. One bad element refuses the whole text, as does anything after the
    // closing bracket.
    const char* cases[] = {
        "{}",
        "null",
        "1",
        "[] x",
        "[],",
        "",
        "[1]",
        "[\"m\"]",
        R"([{"name":"a","name":"b"}])",
        R"([{"value":1,"value":1}])",
        R"([{"quality":1,"quality":2}])",
        R"([{"name":1}])",
        R"([{"name":true}])",
        R"([{"alias":-1}])",
        R"([{"alias":1.0}])",
        R"([{"alias":"1"}])",
        R"([{"alias":18446744073709551616}])",
        R"([{"datatype":4294967296}])",
        R"([{"datatype":-3}])",
        R"([{"datatype":1e1}])",
        R"([["a",null,10]])",
        R"([["a",null,10,1,2]])",
        R"([[1,null,10,1]])",
        R"([{"Name":"a","name":"b","name":"c"}])",
        R"([{"value":{"k":1}},{"value":1,"datatype":3,"value":2}])",
        R"([[], {}])",
        R"([{}, 5])",
        R"([{"name":"a"}] [])",
    };
    for (const char* json : cases) {
        auto r = encode_payload_internal(1, 1, json);
        EXPECT_FALSE(r.ok()) << json;
        EXPECT_EQ(r.error.rfind("Invalid metrics JSON: ", 0), 0u) << r.error;
    }
    // Deep values are fine up to 127 levels, counting the top-level array.
    std::string deep = "[{\"value\":" + std::string(125, '[') + std::string(125, ']') + "}]";
    // The 125 arrays, the element object and the top-level array add up to 127 levels.
    EXPECT_TRUE(encode_payload_internal(1, 1, deep).ok());
    // One array more makes 128 levels, the first depth that is refused.
    std::string too_deep = "[{\"value\":" + std::string(126, '[') + std::string(126, ']') + "}]";
    EXPECT_FALSE(encode_payload_internal(1, 1, too_deep).ok());
}

// The usual reading, which skips the general parser, takes what it can and
// then hands over exactly what the general reading does; whatever it leaves
// (escapes, long numbers, deep nesting, every refused text) goes to the
// general reading. The rejected inputs above are all left.
TEST(Encode, UsualReadingMatchesTheGeneralOne) {
    // The flag says whether the quick reader accepts the text. Integers of up to 18 digits are
    // taken, and the 19 digits of 1000000000000000000 are left, as are numbers outside the range
    // of a double such as 2e+308. Repeated keys inside a value are accepted, but a second "value"
    // key on the element is not. Plain UTF-8 is read directly, while a backslash, a control
    // character or an invalid byte leads to a refusal.
    const struct {
        const char* json;
        bool taken;
    } cases[] = {
        {"[]", true},
        {" \n[ ]\t\r", true},
        {R"([{"name":"a/b","alias":7,"datatype":10,"value":21.5}])", true},
        {R"([{"name":"a","alias":0,"datatype":4,"value":-0},{"name":"b","alias":1,"datatype":4,"value":-12}])", true},
        {R"([{"name":"a","alias":1,"datatype":10,"value":-0.0},{"name":"a","alias":1,"datatype":10,"value":0.1e1}])", true},
        {R"([{"name":"a","alias":1,"datatype":10,"value":123456789012345678},{"value":1.5E-3},{"value":2e+308}])", false},
        {R"([{"value":1.5E-3},{"value":25e-2},{"value":0.30000000000000004},{"value":900719925474099.3}])", true},
        {R"([{"value":999999999999999999}])", true},
        {R"([{"value":1000000000000000000}])", false},
        {R"([{"value":1e1000}])", false},
        {R"([{"value":1e-400}])", false},
        {R"([{ "value" : 1 , "datatype" : 3 , "name" : "x" , "alias" : null }])", true},
        {R"([{"name":null,"alias":null,"datatype":null,"value":null}])", true},
        {R"([{"quality":{"a":[1,{"b":null}]},"value":[true,false,null,"s",{"k":1,"k":2}]}])", true},
        {R"([["n",1,2,3],["m",null,null,null]])", true},
        {R"([["n",1,2]])", false},
        {R"([{"name":"a\"b"}])", false},
        {R"([{"value":"x\u0041"}])", false},
        {R"([{"name":"é😀","value":"ü"}])", true},
        {R"([{"name":"a","alias":1,"datatype":16,"value":[{"b":1,"a":2.5,"b":"x"},{"a":true},{}]}])", true},
        {R"([{"name":"a","alias":1,"datatype":16,"value":[{"a":1},{"a":[1]}]}])", true},
        {R"([{"name":"a","alias":1,"datatype":16,"value":[{"a":1},2]}])", true},
        {R"([{"name":"a","alias":1,"datatype":16,"value":[1,2]}])", true},
        {R"([{"name":"a","alias":1,"datatype":16,"value":{"x":[1],"y":[2]}}])", true},
        {R"([{"name":"a","alias":1,"datatype":16,"value":[{"a":1}] }])", true},
        {R"([{"name":"a","alias":1,"datatype":16,"value":[ {"c":"s", "a":null} , {"a":-1,"c":"t"}]}])", true},
        {R"([{"name":"a","alias":1,"datatype":16,"value":[{"a":1}],"extra":2}])", true},
        {R"([{"name":"a","alias":1,"datatype":16,"value":[{"a":1}],"value":2}])", false},
        {R"([{"name":"a","alias":-1,"datatype":10,"value":1}])", false},
        {R"([{"name":"a","alias":01,"datatype":10,"value":1}])", false},
        {R"([{"value":1.}])", false},
        {R"([{"value":.5}])", false},
        {R"([{"value":-}])", false},
        {R"([{"value":tru}])", false},
        {R"([{"value":1}],)", false},
        {"[{\"value\":\"a\x01\"}]", false},
        {"[{\"value\":\"\xff\"}]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        MetricsRead usual = read_metrics_usual(c.json);
        // Checked in both directions, so a reader that became too timid fails as well as one that
        // accepts too much.
        EXPECT_EQ(usual.read, c.taken);
        // A refused text has no metrics to compare, and some of these texts are refused by the
        // general reading too.
        if (!usual.read) continue;
        MetricsRead general = read_metrics_general(c.json);
        ASSERT_TRUE(general.read);
        EXPECT_EQ(usual.metrics, general.metrics);
    }
    // With the element object and the outer array this makes 100 levels, the deepest the quick
    // reader takes. One level more, below, is left to the general reading, which goes on to 127.
    std::string deep = "[{\"value\":" + std::string(98, '[') + std::string(98, ']') + "}]";
    EXPECT_TRUE(read_metrics_usual(deep).read);
    EXPECT_EQ(read_metrics_usual(deep).metrics, read_metrics_general(deep).metrics);
    std::string deeper = "[{\"value\":" + std::string(99, '[') + std::string(99, ']') + "}]";
    EXPECT_FALSE(read_metrics_usual(deeper).read);
    // Texts that the general reading refuses must not slip through here, since an accepted quick
    // reading is not checked again by the other one.
    for (const char* json : {"{}", "[{}, 5]", "[{\"name\":\"a\",\"name\":\"b\"}]", "[[\"a\",null,10,1,2]]"}) {
        EXPECT_FALSE(read_metrics_usual(json).read) << json;
    }
}

TEST(Encode, RepeatedKeysInsideValuesKeepTheLast) {
    // The rule holds at each depth: the later k replaces the first, and inside the array the later
    // z turns 0 into an empty array. The stored text has its keys sorted, so a comes before k.
    Metric m = one_metric(R"({"datatype":12,"value":{"k":1,"k":2,"a":[{"z":0,"z":[]}]}})");
    EXPECT_EQ(m.string_value(), R"({"a":[{"z":[]}],"k":2})");
}

TEST(Encode, NamesWithEscapesInBothElementForms) {
    EXPECT_EQ(one_metric(R"({"name":"a\nb\u00e9","value":null})").name(), "a\nb\xc3\xa9");
    EXPECT_EQ(one_metric(R"(["q\"\\",null,null,"v"])").name(), "q\"\\");
    // With no escapes in it, this element checks the positions themselves: alias 5, datatype 3,
    // and the value -1 stored as 4294967295.
    Metric m = one_metric(R"(["plain",5,3,-1])");
    EXPECT_EQ(m.name(), "plain");
    EXPECT_EQ(m.alias(), 5u);
    EXPECT_EQ(m.int_value(), 4294967295u);
}

TEST(Encode, KeysAreCaseSensitiveAndExtraKeysIgnored) {
    // Name, NAME and Value are ignored like any other extra key, so the metric ends up without a
    // name and, despite the true beside Value, without a value.
    Metric m = one_metric(R"({"Name":"x","NAME":"y","datatype":11,"Value":true,"quality":"good"})");
    EXPECT_FALSE(m.has_name());
    EXPECT_TRUE(m.is_null());
    EXPECT_EQ(m.datatype(), 11u);
}

}  // namespace
}  // namespace brevmark
