// The Payload wire format: what decodes, what fails, and what encodes.
#include "payload_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "wire_bytes.h"

namespace brevmark::sparkplug_b {
namespace {

using wire::hex;
using wire::key;
using wire::len_field;
using wire::uint_field;
using wire::varint;

// Returns the parser's error text, which is empty on success, and drops the decoded payload.
std::string parse_error(const std::string& bytes) {
    Payload payload;
    return parse_payload(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), payload);
}

// Records a failure but still returns the payload, so the caller's own checks run even after a
// parse error.
Payload parse_ok(const std::string& bytes) {
    Payload payload;
    std::string error = parse_payload(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), payload);
    EXPECT_EQ(error, "") << wire::to_hex(bytes);
    return payload;
}

// Like the parser, serialize_payload reports through a string that is empty on success.
std::string encode(const Payload& payload) {
    std::string out;
    EXPECT_EQ(serialize_payload(payload, out), "");
    return out;
}

// Wraps body as one entry of the payload's metrics, field 2, whose key byte is 0x12.
std::string metric(const std::string& body) { return len_field(2, body); }

// A chain of depth nested messages below the Payload: Metric, Template,
// Metric, Template, ...
std::string nested_chain(int depth) {
    std::string inner;
    // Works from the innermost message outwards, since each length prefix needs the finished body.
    // Odd levels are field 2 and even levels field 18, so depth 3 gives 12 05 92 01 02 12 00.
    for (int level = depth; level >= 1; --level) {
        inner = level % 2 == 1 ? len_field(2, inner) : len_field(18, inner);
    }
    return inner;
}

TEST(PayloadWire, EmptyInputIsAnEmptyPayload) {
    Payload p = parse_ok("");
    EXPECT_FALSE(p.has_timestamp());
    EXPECT_FALSE(p.has_seq());
    EXPECT_FALSE(p.has_uuid());
    EXPECT_FALSE(p.has_body());
    EXPECT_EQ(p.metrics_size(), 0);
}

// Each input breaks one rule. A tenth varint byte has room only for bit 63, so 02 there overflows.
// The oversized key would look like a plain 08 if it were cut to 32 bits. In the group cases 33
// opens field 6, 34 closes it and 44 closes field 8.
TEST(PayloadWire, MalformedInputFails) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"metrics cut short", hex("12 05")},
        {"truncated varint", hex("08 80")},
        {"key cut short", hex("80")},
        {"varint of 11 bytes", hex("08 80 80 80 80 80 80 80 80 80 80 00")},
        {"tenth varint byte above 1", hex("08 80 80 80 80 80 80 80 80 80 02")},
        {"key above 32 bits", varint(0x100000000ULL | 0x08) + hex("01")},
        {"wire type 6", hex("0E 00")},
        {"wire type 7", hex("0F 00")},
        {"field number 0", hex("00 00")},
        {"field number 0 length-delimited", hex("02 00")},
        {"double cut short", metric(hex("69 00 00"))},
        {"float cut short", metric(hex("65 00"))},
        {"unlisted fixed64 cut short", hex("31 00 00 00")},
        {"unmatched end group", hex("34")},
        {"end group of another field", hex("33 44")},
        {"unterminated group", hex("33 08 01")},
        {"listed varint field sent as length", len_field(1, "x")},
        {"listed string sent as varint", metric(hex("08 01"))},
        {"listed message sent as varint", hex("10 01")},
        {"double sent as fixed32", metric(hex("6D 00 00 00 00"))},
        {"invalid UTF-8 in a name", metric(len_field(1, "\xff"))},
        {"invalid UTF-8 in uuid", len_field(4, "\xc0\x80")},
        {"surrogate in a string", metric(len_field(15, "\xed\xa0\x80"))},
        {"invalid UTF-8 deep in a data set",
         metric(len_field(17, len_field(4, len_field(1, len_field(6, "ok\xfe")))))},
        {"invalid UTF-8 in dropped metadata", metric(len_field(8, len_field(8, "\x80")))},
        {"invalid UTF-8 in a property key", metric(len_field(9, len_field(1, "\xe2\x82")))},
        {"broken packed types", metric(len_field(17, len_field(3, hex("80"))))},
        {"length beyond the input", metric(hex("0A 7F 61"))},
        {"length varint too long", hex("12 FF FF FF FF FF FF FF FF FF 7F")},
    };
    for (const auto& c : cases) {
        // Only the presence of an error is checked, so the wording can change without touching
        // this table.
        EXPECT_NE(parse_error(c.bytes), "") << c.what;
    }
}

TEST(PayloadWire, FailureNamesMessageAndField) {
    EXPECT_EQ(parse_error(metric(len_field(1, "\xff"))), "Payload.Metric.name: string is not valid UTF-8");
}

TEST(PayloadWire, UnlistedFieldsAreSkipped) {
    // A group in field 7 with another group, field 8, nested inside. Its inner field 1 has the
    // same number as the payload's timestamp, so skipping must cover the whole group or the 5
    // would replace 1000.
    std::string group = key(7, 3) + uint_field(1, 5) + key(8, 3) + key(8, 4) + key(7, 4);
    // The bytes FF FE in field 7 are not valid UTF-8, yet they pass because an unlisted field is
    // not checked as text. The keys 41 and 4D add a fixed64 and a fixed32 to skip.
    std::string bytes = uint_field(1, 1000) + uint_field(6, 9) + len_field(7, "\xff\xfe") + group +
                        hex("41 01 02 03 04 05 06 07 08") + hex("4D 01 02 03 04") +
                        metric(len_field(1, "m") + uint_field(20, 1) + uint_field(10, 42)) + uint_field(3, 7);
    Payload p = parse_ok(bytes);
    EXPECT_EQ(p.timestamp(), 1000u);
    EXPECT_EQ(p.seq(), 7u);
    ASSERT_EQ(p.metrics_size(), 1);
    EXPECT_EQ(p.metrics(0).name(), "m");
    EXPECT_EQ(p.metrics(0).int_value(), 42u);
    // Nothing unlisted survives into an encoding.
    EXPECT_EQ(wire::to_hex(encode(p)), "08 E8 07 12 05 0A 01 6D 50 2A 18 07");
}

TEST(PayloadWire, LaterScalarWinsAndUint32KeepsLowBits) {
    Payload p = parse_ok(uint_field(1, 1) + uint_field(1, 2) +
                         metric(uint_field(4, 0x1FFFFFFFFULL) + uint_field(14, 7)));
    EXPECT_EQ(p.timestamp(), 2u);
    // The 33-bit value 0x1FFFFFFFF loses its top bit instead of failing the parse.
    EXPECT_EQ(p.metrics(0).datatype(), 0xFFFFFFFFu);
    // The varint 7 reads as true, so a boolean need not arrive as exactly 1.
    EXPECT_TRUE(p.metrics(0).boolean_value());
}

// Both orders are tried to show that the position on the wire decides, not the field number.
TEST(PayloadWire, OneofKeepsTheLaterMember) {
    Payload p = parse_ok(metric(uint_field(10, 5) + len_field(15, "s")));
    EXPECT_EQ(p.metrics(0).value_case(), Payload_Metric::kStringValue);
    p = parse_ok(metric(len_field(15, "s") + uint_field(10, 5)));
    EXPECT_EQ(p.metrics(0).value_case(), Payload_Metric::kIntValue);
    EXPECT_EQ(p.metrics(0).int_value(), 5u);
}

TEST(PayloadWire, RepeatedOptionalMessagesMerge) {
    std::string first = len_field(8, uint_field(1, 1) + len_field(2, "text/plain"));
    std::string second = len_field(8, uint_field(3, 99) + len_field(2, "application/json"));
    Payload p = parse_ok(metric(first + second));
    const auto& md = p.metrics(0).metadata();
    // The flag comes only from the first message and the size only from the second, so both must
    // survive the merge. The content type is in both, and there the later one wins.
    EXPECT_TRUE(md.is_multi_part());
    EXPECT_EQ(md.size(), 99u);
    EXPECT_EQ(md.content_type(), "application/json");

    // A oneof message member that arrives again merges too.
    std::string ds1 = len_field(17, len_field(2, "a") + uint_field(3, 3));
    std::string ds2 = len_field(17, len_field(2, "b") + uint_field(3, 12));
    p = parse_ok(metric(ds1 + ds2));
    const auto& ds = p.metrics(0).dataset_value();
    // Repeated fields append when messages merge, so the columns become a, b and the types 3, 12.
    ASSERT_EQ(ds.columns_size(), 2);
    EXPECT_EQ(ds.columns(1), "b");
    ASSERT_EQ(ds.types_size(), 2);
    EXPECT_EQ(ds.types(1), 12u);
}

TEST(PayloadWire, DataSetTypesPackedOrUnpackedEncodeUnpacked) {
    // Key 1A carries the types packed in one length-delimited field and key 18 carries one varint
    // each. The third input mixes the two, and the order on the wire must hold across them.
    for (const char* types : {"1A 02 03 0C", "18 03 18 0C", "18 03 1A 01 0C"}) {
        Payload p = parse_ok(metric(len_field(17, hex(types))));
        const auto& ds = p.metrics(0).dataset_value();
        ASSERT_EQ(ds.types_size(), 2) << types;
        EXPECT_EQ(ds.types(0), 3u);
        EXPECT_EQ(ds.types(1), 12u);
        // The metric holds seven bytes: 8A 01 is the key of field 17, 04 its length, then one 18
        // key for each type.
        EXPECT_EQ(wire::to_hex(encode(p)), "12 07 8A 01 04 18 03 18 0C") << types;
    }
}

TEST(PayloadWire, ExtensionMembersComeOutEmpty) {
    // The extension arrives with a varint in field 1 and the text hi in field 2. Its content is
    // dropped but the member stays selected, so it encodes as key 9A 01 with length 0.
    Payload p = parse_ok(metric(len_field(19, hex("08 01 12 02 68 69"))));
    EXPECT_EQ(p.metrics(0).value_case(), Payload_Metric::kExtensionValue);
    EXPECT_EQ(wire::to_hex(encode(p)), "12 03 9A 01 00");
}

TEST(PayloadWire, NestingOf100DecodesAnd101Fails) {
    EXPECT_EQ(parse_error(nested_chain(100)), "");
    EXPECT_NE(parse_error(nested_chain(101)), "");
    // Levels count through data sets too: 97 levels of Metric and Template
    // ending in a Metric, then DataSet, Row and DataSetValue make 100; an
    // extension member inside the cell is the 101st.
    auto wrapped = [](std::string inner) {
        // Level 97 is odd, so the innermost wrapper is field 2, a Metric, which is the message
        // that can hold the data set in field 17.
        for (int level = 97; level >= 1; --level) inner = level % 2 == 1 ? len_field(2, inner) : len_field(18, inner);
        return inner;
    };
    EXPECT_EQ(parse_error(wrapped(len_field(17, len_field(4, len_field(1, ""))))), "");
    EXPECT_NE(parse_error(wrapped(len_field(17, len_field(4, len_field(1, len_field(7, "")))))), "");
}

TEST(PayloadWire, UnknownDatatypeCodesPassThrough) {
    Payload p = parse_ok(metric(uint_field(4, 99)));
    EXPECT_EQ(p.metrics(0).datatype(), 99u);
    // 20 is the key of field 4 and 63 is 99, so the code is written back unchanged.
    EXPECT_EQ(wire::to_hex(encode(p)), "12 02 20 63");
}

TEST(PayloadWire, EncodesFieldsInTagOrder) {
    Payload p;
    auto* m = p.add_metrics();
    // The setters run out of tag order on purpose: the name is set last here but must be encoded
    // first.
    m->set_boolean_value(true);
    // Setting false still marks the field as present, so it is written as 38 00.
    m->set_is_null(false);
    m->set_name("n");
    p.set_seq(1);
    p.set_timestamp(2);
    m->mutable_template_value();
    m->set_double_value(1.0);  // replaces the template
    auto* ds = p.add_metrics()->mutable_dataset_value();
    // The row and its element are left empty but still appear in the bytes, as 22 02 0A 00.
    ds->add_rows()->add_elements();
    EXPECT_EQ(wire::to_hex(encode(p)),
              "08 02 12 0E 0A 01 6E 38 00 69 00 00 00 00 00 00 F0 3F 12 07 8A 01 04 22 02 0A 00 18 01");
}

}  // namespace
}  // namespace brevmark::sparkplug_b
