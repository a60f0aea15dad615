// The seven exports, called as a C program would call them.
#include "brevmark.h"

#include <gtest/gtest.h>

#include <string>

#include "wire_bytes.h"

namespace {

std::string decode(const std::string& bytes) {
    char* json = decode_payload_c(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (json == nullptr) return "<null>";
    std::string out(json);
    free_json_string(json);
    return out;
}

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
    EXPECT_EQ(decode(wire::len_field(2, wire::len_field(1, "\xff"))), "<null>");
}

TEST(CInterface, EncodeExactBytesAndLength) {
    for (auto encode : {encode_payload_c, payload_encode_c}) {
        size_t n = 77;
        uint8_t* bytes = encode(1000, 0, "[]", &n);
        ASSERT_NE(bytes, nullptr);
        ASSERT_EQ(n, 5u);
        EXPECT_EQ(wire::to_hex(std::string(reinterpret_cast<char*>(bytes), n)), "08 E8 07 18 00");
        free_payload_bytes(bytes, n);
    }
}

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
    EXPECT_EQ(encode_payload_c(1, 2, "[]", nullptr), nullptr);
    // Text after an embedded NUL is not looked at.
    const char with_nul[] = "[]\0garbage";
    uint8_t* bytes = encode_payload_c(1, 2, with_nul, &n);
    ASSERT_NE(bytes, nullptr);
    free_payload_bytes(bytes, n);
}

TEST(CInterface, InferDatatype) {
    const struct {
        const char* json;
        uint32_t code;
    } cases[] = {
        {nullptr, 12}, {"not json", 12}, {"", 12}, {"true", 11}, {" 42 ", 4}, {"2.5", 10},
        {"[1]", 16}, {"\"\xff\"", 12}, {"1 2", 12}, {"{\"x\":0,\"y\":0}", 16}, {"\"abc\"", 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(infer_datatype_c(c.json), c.code) << (c.json ? c.json : "NULL");
    }
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(infer_datatype_c(deep.c_str()), 12u);
    deep = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(infer_datatype_c(deep.c_str()), 16u);
}

TEST(CInterface, FreeFunctionsIgnoreNothing) {
    free_json_string(nullptr);
    free_payload_bytes(nullptr, 5);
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
    free_payload_bytes(bytes, n);
    ASSERT_NE(json, nullptr);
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
