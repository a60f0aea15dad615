// The eight exports, called as a C program would call them.
#include "brevmark.h"

#include <gtest/gtest.h>

#include <string>

#include "wire_bytes.h"

namespace {

// Frames body as field 2. Several of these in a row make up the values of one property set.
std::string len_field_body(const std::string& body) { return wire::len_field(2, body); }

// Copies the JSON into a string and then returns the buffer through free_json_string, so a test
// can compare the result without owning it. A refusal becomes "<null>", which cannot be mistaken
// for a payload because those start with a brace.
std::string decode(const std::string& bytes) {
    char* json = decode_payload_c(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (json == nullptr) return "<null>";
    std::string out(json);
    free_json_string(json);
    return out;
}

// A null pointer is refused whatever length comes with it, 0 included. A real pointer with length
// 0 is an empty payload instead: timestamp and seq come out as null and metrics as an empty array.
TEST(CInterface, DecodeNullsAndEmpty) {
    EXPECT_EQ(decode_payload_c(nullptr, 10), nullptr);
    EXPECT_EQ(payload_decode_c(nullptr, 0), nullptr);
    uint8_t byte = 0;
    char* json = decode_payload_c(&byte, 0);
    ASSERT_NE(json, nullptr);
    EXPECT_STREQ(json, R"({"timestamp":null,"seq":null,"metrics":[]})");
    free_json_string(json);
}

TEST(CInterface, DecodeRejectsMalformedPayloads) {
    std::string cut = wire::hex("12 05");
    EXPECT_EQ(decode_payload_c(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()), nullptr);
    EXPECT_EQ(payload_decode_c(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()), nullptr);
    // Both length prefixes are right here, so the framing holds. The refusal has to come from the
    // name, the inner field 1, whose single byte 0xFF is never valid in UTF-8.
    EXPECT_EQ(decode(wire::len_field(2, wire::len_field(1, "\xff"))), "<null>");
}

TEST(CInterface, EncodeExactBytesAndLength) {
    // Both encoder names share one signature, so the same loop holds them to the same bytes.
    for (auto encode : {encode_payload_c, payload_encode_c}) {
        size_t n = 77;
        uint8_t* bytes = encode(1000, 0, "[]", &n);
        ASSERT_NE(bytes, nullptr);
        // Has to stop the test on a mismatch, because the next line reads n bytes from the buffer
        // and a length left at 77 would run past the five.
        ASSERT_EQ(n, 5u);
        EXPECT_EQ(wire::to_hex(std::string(reinterpret_cast<char*>(bytes), n)), "08 E8 07 18 00");
        free_payload_bytes(bytes, n);
    }
}

// Every refused call must leave the 77 in n. The inputs are an object in place of the array, an
// element that is a bare number, a repeated key, bytes that are not UTF-8 in an element and in a
// name, and a second document after the first. In the name, 0xC3 opens a two-byte sequence that
// the closing quote cuts short.
TEST(CInterface, EncodeFailuresLeaveOutLenAlone) {
    const char* rejected[] = {"{}", "[1]", "[{\"name\":\"a\",\"name\":\"b\"}]", "[\"\xff\"]", "[{\"name\":\"\xc3\"}]",
                              "[] []"};
    for (const char* json : rejected) {
        size_t n = 77;
        EXPECT_EQ(encode_payload_c(1, 2, json, &n), nullptr) << json;
        EXPECT_EQ(n, 77u);
        EXPECT_EQ(payload_encode_c(1, 2, json, &n), nullptr) << json;
        EXPECT_EQ(n, 77u);
    }
    size_t n = 77;
    EXPECT_EQ(encode_payload_c(1, 2, nullptr, &n), nullptr);
    EXPECT_EQ(n, 77u);
    // free_payload_bytes needs the length, so a caller with nowhere to receive it could not
    // release the buffer. The call is refused even though the JSON is valid.
    EXPECT_EQ(encode_payload_c(1, 2, "[]", nullptr), nullptr);
    // Text after an embedded NUL is not looked at.
    const char with_nul[] = "[]\0garbage";
    uint8_t* bytes = encode_payload_c(1, 2, with_nul, &n);
    ASSERT_NE(bytes, nullptr);
    free_payload_bytes(bytes, n);
}

// Runs one of the encoders with timestamp 1000 and seq 0 and returns the bytes as a string;
// expected payloads must use these two numbers. A refusal that leaves out_len alone gives
// "<null>", and one that writes it gives a different text, so comparing with "<null>" checks both
// rules at once. The buffer is copied before it is released.
std::string encoded(uint8_t* (*encode)(uint64_t, uint64_t, const char*, size_t*), const std::string& metrics) {
    size_t n = 77;
    uint8_t* bytes = encode(1000, 0, metrics.c_str(), &n);
    if (bytes == nullptr) return n == 77 ? "<null>" : "<null, out_len written>";
    std::string out(reinterpret_cast<char*>(bytes), n);
    free_payload_bytes(bytes, n);
    return out;
}

// One PropertyValue: type when given, is_null, then the value member.
std::string property(std::string type, bool is_null, const std::string& member) {
    // is_null is written in both states, 0 included. An empty type or member leaves that field
    // out, which is how a property without a type or without a value is expressed.
    return len_field_body(type + wire::uint_field(2, is_null ? 1 : 0) + member);
}

// Each case is encoded twice over. encode_payload_ext_c must produce exactly the metric in body,
// framed as a payload, and encode_payload_c must give the same bytes for members as for base,
// which shows that it passes over the extra keys. The expected bytes are put together from fields,
// so their order in each sum is the order required on the wire.
TEST(CInterface, EncodeExtWritesTimestampFlagsAndProperties) {
    using wire::len_field;
    using wire::uint_field;
    const std::string name = len_field(1, "t");
    // encoded passes 1000 as the payload's timestamp, so a metric with no usable timestamp of its
    // own must carry this field.
    const std::string own = uint_field(3, 1000);  // the payload's timestamp
    // Field 7 also appears when it is 0. In the cases below, 0 goes with a value member and 1 with
    // none.
    const std::string not_null = uint_field(7, 0), null = uint_field(7, 1);
    auto type = [](std::uint32_t code) { return uint_field(1, code); };
    // All keys come first and then all values, so a key and its value are matched by position and
    // both lists need the same order.
    auto props = [](const std::string& keys, const std::string& values) { return len_field(9, keys + values); };
    auto key = [](const char* k) { return len_field(1, k); };
    double d = 2.5;
    // The eight bytes of d are taken as they lie in memory, in the byte order of the host.
    const std::string double_member = wire::key(6, 1) + std::string(reinterpret_cast<const char*>(&d), 8);
    // The timestamp cases sit on the edges of the unsigned 64-bit range: 18446744073709551615 is
    // kept, while 18446744073709551616 and -1 give way to 1000. Among the properties, -1 becomes
    // 4294967295 under type 3 and 18446744073709551615 under type 4. A value of the wrong kind
    // does not refuse the payload but turns into zero: "7" under type 5 gives 0, the number 1
    // under type 11 gives 0, and "x" under type 10 gives eight zero bytes.
    const struct {
        const char* members;  // of one metric object
        const char* base;     // the same metric without the keys only encode_payload_ext_c reads
        std::string body;     // the metric encode_payload_ext_c writes
    } cases[] = {
        {R"("name":"t","timestamp":5)", R"("name":"t")", name + uint_field(3, 5) + null},
        {R"("name":"t","timestamp":0)", R"("name":"t")", name + uint_field(3, 0) + null},
        {R"("name":"t","timestamp":18446744073709551615)", R"("name":"t")",
         name + uint_field(3, 18446744073709551615u) + null},
        // Not an unsigned 64-bit integer: the payload's timestamp.
        {R"("name":"t","timestamp":-1)", R"("name":"t")", name + own + null},
        {R"("name":"t","timestamp":5.0)", R"("name":"t")", name + own + null},
        {R"("name":"t","timestamp":18446744073709551616)", R"("name":"t")", name + own + null},
        {R"("name":"t","timestamp":"5")", R"("name":"t")", name + own + null},
        {R"("name":"t","timestamp":null)", R"("name":"t")", name + own + null},
        {R"("name":"t","timestamp":[5])", R"("name":"t")", name + own + null},
        // Flags only as booleans, false included; in field order whatever
        // the key order.
        {R"("is_transient":false,"name":"t","is_historical":true,"datatype":11,"value":true)",
         R"("name":"t","datatype":11,"value":true)",
         name + own + uint_field(4, 11) + uint_field(5, 1) + uint_field(6, 0) + not_null + uint_field(14, 1)},
        {R"("name":"t","is_historical":1,"is_transient":"true")", R"("name":"t")", name + own + null},
        {R"("name":"t","is_historical":null,"is_transient":{"a":true})", R"("name":"t")", name + own + null},
        // Properties in ascending key order, the last of a repeated key
        // counting, between is_null and the value member.
        {R"("name":"t","datatype":10,"value":2.5,"properties":{"b":{"type":3,"value":1},"a":{"type":12,"value":"x"},"b":{"type":3,"value":-1}})",
         R"("name":"t","datatype":10,"value":2.5)",
         name + own + uint_field(4, 10) + not_null +
             props(key("a") + key("b"), property(type(12), false, len_field(8, "x")) +
                                            property(type(3), false, uint_field(3, 4294967295u))) +
             wire::key(13, 1) + std::string(reinterpret_cast<const char*>(&d), 8)},
        // Each conversion, with the substitutes of values that do not fit.
        {R"("name":"t","properties":{"a":{"type":4,"value":-1},"b":{"type":8,"value":18446744073709551615},)"
         R"("c":{"type":10,"value":2.5},"d":{"type":11,"value":true},"e":{"type":11,"value":1},)"
         R"("f":{"type":13,"value":1700000000000},"g":{"type":5,"value":"7"},"h":{"type":10,"value":"x"}})",
         R"("name":"t")",
         name + own + null +
             props(key("a") + key("b") + key("c") + key("d") + key("e") + key("f") + key("g") + key("h"),
                   property(type(4), false, uint_field(4, 18446744073709551615u)) +
                       property(type(8), false, uint_field(4, 18446744073709551615u)) + property(type(10), false, double_member) +
                       property(type(11), false, uint_field(7, 1)) + property(type(11), false, uint_field(7, 0)) +
                       property(type(13), false, uint_field(4, 1700000000000u)) +
                       property(type(5), false, uint_field(3, 0)) +
                       property(type(10), false, wire::key(6, 1) + std::string(8, '\0')))},
        // Unknown codes, DataSet and nested property sets: the JSON text.
        // No type: no type field and the text. A null or missing value:
        // is_null and no member. Other keys of a property are ignored.
        {R"("name":"t","properties":{"a":{"type":99,"value":[1,2]},"b":{"type":16,"value":{"y":1,"x":2}},)"
         R"("c":{"type":20,"value":{"k":{"type":3,"value":1}}},"d":{"value":7},"e":{"type":null,"value":true},)"
         R"("f":{"type":3,"value":null},"g":{"type":3},"h":{},"i":{"type":12,"value":"s","unit":"kg"}})",
         R"("name":"t")",
         name + own + null +
             props(key("a") + key("b") + key("c") + key("d") + key("e") + key("f") + key("g") + key("h") + key("i"),
                   property(type(99), false, len_field(8, "[1,2]")) +
                       property(type(16), false, len_field(8, R"({"x":2,"y":1})")) +
                       property(type(20), false, len_field(8, R"({"k":{"type":3,"value":1}})")) +
                       property("", false, len_field(8, "7")) + property("", false, len_field(8, "true")) +
                       property(type(3), true, "") + property(type(3), true, "") + property("", true, "") +
                       property(type(12), false, len_field(8, "s")))},
        {R"("name":"t","properties":{})", R"("name":"t")", name + own + null + props("", "")},
        {R"("name":"t","properties":null)", R"("name":"t")", name + own + null},
        // Everything at once, on a data set metric.
        {R"("properties":{"u":{"type":12,"value":"kg"}},"datatype":16,"value":[{"a":1}],"name":"t","alias":3,)"
         R"("timestamp":9,"is_historical":false,"quality":"bad")",
         R"("datatype":16,"value":[{"a":1}],"name":"t","alias":3)",
         name + uint_field(2, 3) + uint_field(3, 9) + uint_field(4, 16) + uint_field(5, 0) + not_null +
             props(key("u"), property(type(12), false, len_field(8, "kg"))) +
             len_field(17, uint_field(1, 1) + len_field(2, "a") + uint_field(3, 4) +
                               len_field(4, len_field(1, uint_field(2, 1))))},
    };
    for (const auto& c : cases) {
        std::string metrics = std::string("[{") + c.members + "}]";
        // The payload around each metric is the timestamp as field 1, the metric as field 2 and
        // seq as field 3, with seq written although it is 0. Comparing hex text keeps a mismatch
        // readable.
        EXPECT_EQ(wire::to_hex(encoded(encode_payload_ext_c, metrics)),
                  wire::to_hex(uint_field(1, 1000) + len_field(2, c.body) + uint_field(3, 0)))
            << metrics;
        // encode_payload_c ignores these keys, on its usual reading and,
        // with an escaped string, on its general reading too.
        for (const char* tail : {"", R"(,"q":"A")"}) {
            // with and without get the same tail, so the keys that base leaves out are the only
            // difference between them.
            std::string with = std::string("[{") + c.members + tail + "}]";
            std::string without = std::string("[{") + c.base + tail + "}]";
            EXPECT_EQ(wire::to_hex(encoded(encode_payload_c, with)), wire::to_hex(encoded(encode_payload_c, without)))
                << with;
        }
    }
}

// Keeps the two encoders in step outside the extra keys: input without such keys gives equal
// bytes, and general errors are refused by both. Only a malformed properties member may separate
// them.
TEST(CInterface, EncodeExtKeepsTheOtherRules) {
    // The array form carries none of the extra keys, and encodes as before.
    for (const char* metrics : {R"([["t",null,11,true]])", R"([{"name":"t","datatype":11,"value":true}])", "[]"}) {
        EXPECT_EQ(wire::to_hex(encoded(encode_payload_ext_c, metrics)), wire::to_hex(encoded(encode_payload_c, metrics)))
            << metrics;
    }
    // Refused like a malformed datatype, by encode_payload_ext_c only.
    const char* malformed[] = {
        R"([{"properties":3}])",
        R"([{"properties":"a"}])",
        R"([{"properties":[{"type":3,"value":1}]}])",
        R"([{"properties":true}])",
        R"([{"properties":{"a":1}}])",
        R"([{"properties":{"a":null}}])",
        R"([{"properties":{"a":{"type":-1,"value":1}}}])",
        R"([{"properties":{"a":{"type":3.0,"value":1}}}])",
        R"([{"properties":{"a":{"type":"3","value":1}}}])",
        R"([{"properties":{"a":{"type":4294967296,"value":1}}}])",
        R"([{"name":"t"},{"name":"u","properties":{"a":{"type":3,"value":1},"b":[]}}])",
    };
    // properties must be an object, or null as in the cases above, and each entry in it must be an
    // object as well. A type must be an unsigned 32-bit integer: -1, 3.0 and "3" fail, and so does
    // 4294967296, one more than the largest value. In the last input the first metric and the
    // property "a" are fine, yet the bad "b" refuses the whole payload.
    for (const char* metrics : malformed) {
        EXPECT_EQ(encoded(encode_payload_ext_c, metrics), "<null>") << metrics;
        // Both failure texts of encoded start with "<", whereas a payload starts with its
        // timestamp field, so the first character is enough to tell that encode_payload_c accepted
        // the input.
        EXPECT_NE(encoded(encode_payload_c, metrics).substr(0, 1), "<") << metrics;
    }
    // Refused by both.
    const char* rejected[] = {"{}",
                              "[1]",
                              R"([{"timestamp":1,"timestamp":2}])",
                              R"([{"is_historical":true,"is_historical":true}])",
                              R"([{"properties":null,"properties":{}}])",
                              "[{\"name\":\"\xc3\"}]",
                              R"([["t",null,11]])",
                              R"([{"name":1,"properties":{}}])",
                              "[] []"};
    // A repeated key is refused even where encode_payload_c would ignore the key itself, so
    // ignored members still have to obey the object rules. The array form with three items instead
    // of four and a name that is a number fail in both encoders too.
    for (const char* metrics : rejected) {
        EXPECT_EQ(encoded(encode_payload_ext_c, metrics), "<null>") << metrics;
        EXPECT_EQ(encoded(encode_payload_c, metrics), "<null>") << metrics;
    }
    // The argument rules match those of encode_payload_c: null JSON is refused with n untouched,
    // and a null out_len is refused for valid JSON.
    size_t n = 77;
    EXPECT_EQ(encode_payload_ext_c(1, 2, nullptr, &n), nullptr);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(encode_payload_ext_c(1, 2, "[]", nullptr), nullptr);
}

TEST(CInterface, InferDatatype) {
    // 12 is the answer for a JSON string and also the fallback for null, empty or malformed text,
    // so the caller cannot tell these apart by the code. White space around a value is accepted,
    // as " 42 " shows, but a second value after the first, as in "1 2", is malformed.
    const struct {
        const char* json;
        uint32_t code;
    } cases[] = {
        {nullptr, 12}, {"not json", 12}, {"", 12}, {"true", 11}, {" 42 ", 4}, {"2.5", 10},
        {"[1]", 16}, {"\"\xff\"", 12}, {"1 2", 12}, {"{\"x\":0,\"y\":0}", 16}, {"\"abc\"", 12},
    };
    for (const auto& c : cases) {
        // The message replaces a null pointer with a word, because streaming a null const char* is
        // undefined.
        EXPECT_EQ(infer_datatype_c(c.json), c.code) << (c.json ? c.json : "NULL");
    }
    // Pins the nesting limit from both sides: 128 arrays inside one another count as malformed and
    // give 12, while 127 are still read as an array and give 16.
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(infer_datatype_c(deep.c_str()), 12u);
    deep = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(infer_datatype_c(deep.c_str()), 16u);
}

TEST(CInterface, FreeFunctionsIgnoreNothing) {
    free_json_string(nullptr);
    free_payload_bytes(nullptr, 5);
    // The address of a local variable must never reach the allocator, so this call passes only if
    // a length of 0 returns before anything is released.
    uint8_t on_stack = 0;
    free_payload_bytes(&on_stack, 0);  // zero length: nothing is released
}

TEST(CInterface, RoundTripKeepsNamesAliasesAndDatatypes) {
    const char* metrics =
        R"([{"name":"line1/motor7/temperature","alias":7,"datatype":10,"value":21.5},)"
        R"({"name":"count","alias":8,"datatype":3,"value":-5},)"
        R"({"name":"big","datatype":8,"value":18446744073709551615},)"
        R"({"name":"on","datatype":11,"value":true},)"
        R"({"name":"label","datatype":12,"value":"caf\u00e9"},)"
        R"({"name":"table","datatype":16,"value":[{"t":1,"v":2.5}]},)"
        R"({"name":"empty"}])";
    size_t n = 0;
    uint8_t* bytes = encode_payload_c(1700000000000, 42, metrics, &n);
    ASSERT_NE(bytes, nullptr);
    char* json = decode_payload_c(bytes, n);
    // The payload is released before the JSON is read, so the decoded text must not point into the
    // encoded bytes.
    free_payload_bytes(bytes, n);
    ASSERT_NE(json, nullptr);
    // An exact text comparison, so it also fixes the key order, the absence of white space and the
    // way 21.5 and 1700000000000 are printed.
    EXPECT_STREQ(json,
                 R"({"timestamp":1700000000000,"seq":42,"metrics":[)"
                 R"({"name":"line1/motor7/temperature","alias":7,"datatype":10,"value":21.5},)"
                 R"({"name":"count","alias":8,"datatype":3,"value":4294967291},)"
                 R"({"name":"big","alias":null,"datatype":8,"value":18446744073709551615},)"
                 R"({"name":"on","alias":null,"datatype":11,"value":true},)"
                 "{\"name\":\"label\",\"alias\":null,\"datatype\":12,\"value\":\"caf\xc3\xa9\"},"
                 R"({"name":"table","alias":null,"datatype":16,"value":[{"t":1,"v":2.5}]},)"
                 R"({"name":"empty","alias":null,"datatype":null,"value":null}]})");
    free_json_string(json);
}

}  // namespace
