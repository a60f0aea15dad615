/*
 * Checks the decoding of payload bytes into a JSON document. Inputs are put together field by
 * field from wire helpers, decoded, and compared with the exact text. A shared helper also checks
 * on each successful decode that the text and its NUL fit the room computed beforehand. Further
 * tests compare the direct route from bytes with the one through a parsed message, hold the
 * computed room to tight limits, and require errors to carry a fixed prefix.
 */
#include "core/session/decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "message_documents.h"
#include "payload_messages.h"
#include "wire_bytes.h"

namespace brevmark {
namespace {

using wire::hex;
using wire::len_field;
using wire::uint_field;

// Copies the float as it lies in memory. The wire format is little-endian, so this gives the right
// bytes on a little-endian host.
std::string fixed32(float f) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &f, 4);
    return out;
}
std::string fixed64(double d) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &d, 8);
    return out;
}
// The second argument of key is the wire type: 1 announces eight bytes and, in float_field, 5
// announces four. A mismatch with the bytes that follow would make the parser misread the rest.
std::string double_field(std::uint32_t field, double d) { return wire::key(field, 1) + fixed64(d); }
std::string float_field(std::uint32_t field, float f) { return wire::key(field, 5) + fixed32(f); }
// Metrics are field 2 of the payload, so joining several results gives a payload with several
// metrics in that order.
std::string metric(const std::string& body) { return len_field(2, body); }

// Every document decoded here also fits the room made for it from the
// checked bytes, its NUL included.
Result<std::string> decode(const std::string& bytes) {
    auto r = decode_payload_text(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!r.ok()) return Result<std::string>::failure(r.error);
    // The extra 1 is for the terminating NUL; a document that fills the room exactly must still
    // have space for it.
    EXPECT_LE(r.value.size + 1, r.value.bound) << wire::to_hex(bytes);
    EXPECT_EQ(r.value.text.get()[r.value.size], '\0');
    // Built from pointer and size, not up to the first NUL, so a stray NUL inside the text would
    // show up as a difference.
    return Result<std::string>::success(std::string(r.value.text.get(), r.value.size));
}

// Decodes a payload holding just this metric and cuts out the part from "datatype" on. The body
// must set neither name nor alias, or the fixed prefix would not match. The 3 removed at the end
// are the closing characters }]} of metric, list and document.
std::string value_of(const std::string& metric_body) {
    auto r = decode(metric(metric_body));
    EXPECT_TRUE(r.ok()) << r.error;
    const std::string prefix = R"({"timestamp":null,"seq":null,"metrics":[{"name":null,"alias":null,)";
    EXPECT_EQ(r.value.compare(0, prefix.size(), prefix), 0) << r.value;
    return r.value.substr(prefix.size(), r.value.size() - prefix.size() - 3);
}

TEST(Decode, Documents) {
    // The document's order is fixed: seq is shown before the metrics even when its bytes come
    // last. Absence and zero are kept apart, so an alias of 0 is written as 0 and a missing one as
    // null. Metrics sharing a name stay separate entries. Payload fields 4 and 5 and metric fields
    // 3, 5, 6, 8 and 9 leave no trace in the text.
    const struct {
        const char* what;
        std::string bytes;
        const char* json;
    } cases[] = {
        {"empty input", "", R"({"timestamp":null,"seq":null,"metrics":[]})"},
        {"timestamp, seq, one double",
         uint_field(1, 1000) + metric(len_field(1, "temp") + uint_field(4, 10) + double_field(13, 21.5)) +
             uint_field(3, 5),
         R"({"timestamp":1000,"seq":5,"metrics":[{"name":"temp","alias":null,"datatype":10,"value":21.5}]})"},
        {"only a name", metric(len_field(1, "x")),
         R"({"timestamp":null,"seq":null,"metrics":[{"name":"x","alias":null,"datatype":null,"value":null}]})"},
        {"two metrics of one name, dropped fields",
         len_field(4, "uuid") + len_field(5, "body") +
             metric(len_field(1, "a") + uint_field(2, 18446744073709551615ULL) + uint_field(3, 9) +
                    uint_field(5, 1) + uint_field(6, 1) + len_field(8, uint_field(3, 1)) +
                    len_field(9, len_field(1, "k"))) +
             metric(len_field(1, "a") + uint_field(2, 0)),
         R"({"timestamp":null,"seq":null,"metrics":[{"name":"a","alias":18446744073709551615,"datatype":null,"value":null},{"name":"a","alias":0,"datatype":null,"value":null}]})"},
        {"escaped name", metric(len_field(1, "a\n\x1f\"")),
         R"({"timestamp":null,"seq":null,"metrics":[{"name":"a\n\u001f\"","alias":null,"datatype":null,"value":null}]})"},
    };
    for (const auto& c : cases) {
        auto r = decode(c.bytes);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error;
        EXPECT_EQ(r.value, c.json) << c.what;
    }
}

TEST(Decode, ValueMembers) {
    // The member that is present decides how a value is written, not the datatype: an int of
    // 4294967295 is shown unsigned even under datatype 1. The is_null flag does not hide a value
    // that is there, so false and 5 still appear. Infinities and NaN become null, as do template
    // and extension values, while the datatype beside them is kept. In the data set case the cells
    // 1 and "s" belong to b and a by position, and the names are then sorted.
    const struct {
        const char* what;
        std::string body;
        const char* value;
    } cases[] = {
        {"int32 all ones", uint_field(4, 3) + uint_field(10, 4294967295u), R"("datatype":3,"value":4294967295)"},
        {"int8 -1 unsigned", uint_field(4, 1) + uint_field(10, 4294967295u), R"("datatype":1,"value":4294967295)"},
        {"long", uint_field(11, 18446744073709551615ULL), R"("datatype":null,"value":18446744073709551615)"},
        {"double 3", double_field(13, 3), R"("datatype":null,"value":3.0)"},
        {"double 1e16", double_field(13, 1e16), R"("datatype":null,"value":1e+16)"},
        {"double 0.00001", double_field(13, 0.00001), R"("datatype":null,"value":0.00001)"},
        {"double 0.000001", double_field(13, 0.000001), R"("datatype":null,"value":1e-6)"},
        {"double NaN", double_field(13, std::numeric_limits<double>::quiet_NaN()), R"("datatype":null,"value":null)"},
        {"double -inf", double_field(13, -std::numeric_limits<double>::infinity()), R"("datatype":null,"value":null)"},
        {"float 0.1", float_field(12, 0.1f), R"("datatype":null,"value":0.10000000149011612)"},
        {"float NaN keeps datatype", uint_field(4, 9) + float_field(12, std::numeric_limits<float>::quiet_NaN()),
         R"("datatype":9,"value":null)"},
        {"bool", uint_field(14, 1), R"("datatype":null,"value":true)"},
        {"string", len_field(15, "s"), R"("datatype":null,"value":"s")"},
        {"bytes", len_field(16, hex("01 FF")), R"("datatype":null,"value":[1,255])"},
        {"empty bytes", len_field(16, ""), R"("datatype":null,"value":[])"},
        {"template", uint_field(4, 19) + len_field(18, len_field(2, len_field(1, "inner"))),
         R"("datatype":19,"value":null)"},
        {"extension", len_field(19, hex("08 01")), R"("datatype":null,"value":null)"},
        {"is_null and no value", uint_field(7, 1), R"("datatype":null,"value":null)"},
        {"is_null and false", uint_field(7, 1) + uint_field(14, 0), R"("datatype":null,"value":false)"},
        {"is_null and an int", uint_field(7, 1) + uint_field(10, 5), R"("datatype":null,"value":5)"},
        {"data set", uint_field(4, 16) + len_field(17, len_field(2, "b") + len_field(2, "a") + uint_field(3, 4) +
                                                           len_field(4, len_field(1, uint_field(2, 1)) +
                                                                            len_field(1, len_field(6, "s")))),
         R"("datatype":16,"value":[{"a":"s","b":1}])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_of(c.body), c.value) << c.what;
    }
}

// Written straight from the bytes and written from parsed messages, every
// payload gives the same document: merges, replacements, repeats, skips.
TEST(Decode, BytesAndMessagesGiveTheSameDocument) {
    // Two fragments of the same field 17: the first has column a and a row with 1, the second
    // column b and a row with 2 and true. Merged, they have columns a and b, so the second row
    // reads a as 2 and b as true. If another member comes between them, only the second fragment
    // remains; its row then has one name for two cells and gives {"b":2}.
    std::string ds_a = len_field(17, len_field(2, "a") + len_field(4, len_field(1, uint_field(1, 1))));
    std::string ds_b = len_field(17, len_field(2, "b") + len_field(4, len_field(1, uint_field(2, 2)) + len_field(1, uint_field(5, 1))));
    // For repeated single fields the last one wins, and a datatype wider than 32 bits keeps its
    // low 32, so 0x1FFFFFFFF becomes 4294967295. In the skipping case the group under field 10
    // holds a field 1; it must be passed over with the group, so the timestamp stays null. The
    // cell there has an unknown field before its double, which must still be read as 1.0.
    const struct {
        const char* what;
        std::string bytes;
        const char* json;
    } cases[] = {
        {"seq and timestamp after metrics, repeated",
         metric(len_field(1, "m")) + uint_field(3, 1) + uint_field(1, 9) + uint_field(3, 2),
         R"({"timestamp":9,"seq":2,"metrics":[{"name":"m","alias":null,"datatype":null,"value":null}]})"},
        {"repeated name, alias and datatype", metric(len_field(1, "a") + uint_field(2, 1) + uint_field(4, 3) +
                                                     len_field(1, "b") + uint_field(2, 2) + uint_field(4, 0x1FFFFFFFFULL)),
         R"({"timestamp":null,"seq":null,"metrics":[{"name":"b","alias":2,"datatype":4294967295,"value":null}]})"},
        {"data set members merge", metric(ds_a + ds_b),
         R"({"timestamp":null,"seq":null,"metrics":[{"name":null,"alias":null,"datatype":null,"value":[{"a":1},{"a":2,"b":true}]}]})"},
        {"another member in between replaces", metric(ds_a + uint_field(10, 5) + ds_b),
         R"({"timestamp":null,"seq":null,"metrics":[{"name":null,"alias":null,"datatype":null,"value":[{"b":2}]}]})"},
        {"data set replaced by a string", metric(ds_a + len_field(15, "s")),
         R"({"timestamp":null,"seq":null,"metrics":[{"name":null,"alias":null,"datatype":null,"value":"s"}]})"},
        {"cell members replace", metric(len_field(17, len_field(2, "c") + len_field(4, len_field(1, uint_field(1, 1) + len_field(6, "x") + len_field(7, hex("08 01")))))),
         R"({"timestamp":null,"seq":null,"metrics":[{"name":null,"alias":null,"datatype":null,"value":[{"c":null}]}]})"},
        {"unlisted fields and groups skipped",
         uint_field(9, 1) + wire::key(10, 3) + uint_field(1, 1) + wire::key(10, 4) +
             metric(wire::key(30, 1) + hex("0102030405060708") + wire::key(31, 5) + hex("01020304") + len_field(1, "m") +
                    len_field(17, len_field(9, "zz") + len_field(2, "c") + len_field(4, len_field(3, "") + len_field(1, uint_field(9, 0) + wire::key(4, 1) + hex("000000000000F03F"))))),
         R"({"timestamp":null,"seq":null,"metrics":[{"name":"m","alias":null,"datatype":null,"value":[{"c":1.0}]}]})"},
    };
    for (const auto& c : cases) {
        auto r = decode(c.bytes);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error;
        EXPECT_EQ(r.value, c.json) << c.what;
        sparkplug_b::Payload message;
        // parse_payload reports success as an empty string, so that is what is compared here.
        ASSERT_EQ(sparkplug_b::parse_payload(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(), message), "");
        std::string from_messages;
        write_decoded_payload(from_messages, message);
        // Both routes are compared with the literal, not only with each other, so an error they
        // share would still be noticed.
        EXPECT_EQ(from_messages, c.json) << c.what;
    }
}

// The room made for a document: enough for the worst text of every field
// shown (escapes, bytes, long numbers), yet only what is shown counts: a
// data set row takes at most its own element count of column names, and
// data sets inside templates add nothing.
TEST(Decode, RoomForTheDocument) {
    std::string controls(300, '\x01');
    std::string long_name(4000, 'n');
    std::string empty_rows;
    // A thousand rows with no cells, each written as just {} and a comma, about 3000 characters
    // together. Counting the hundred names of over 4000 characters for each row would ask for some
    // 400 million instead, which the limit of 3300 rules out.
    for (int i = 0; i < 1000; ++i) empty_rows += len_field(4, "");
    std::string columns;
    for (int i = 0; i < 100; ++i) columns += len_field(2, long_name + std::to_string(i));
    std::string nested_dataset = len_field(17, columns + empty_rows);
    // Limits are set close to the real need. For the 500 bytes of value 255, each takes three
    // digits and a comma, so 2000 characters plus the fixed text must fit in 2300.
    const struct {
        const char* what;
        std::string bytes;
        std::size_t at_most;  // the room allowed, NUL included
    } cases[] = {
        {"control characters in every string",
         metric(len_field(1, controls) + len_field(15, controls)) + metric(len_field(17, len_field(2, controls) + len_field(4, len_field(1, len_field(6, controls))))),
         8000},
        {"bytes up to 255", metric(len_field(16, std::string(500, '\xff'))), 2300},
        {"longest numbers", metric(uint_field(2, 18446744073709551615ULL) + uint_field(4, 4294967295u) + double_field(13, -2.2250738585072014e-308)) +
                                uint_field(1, 18446744073709551615ULL) + uint_field(3, 18446744073709551615ULL),
         300},
        {"rows without elements under long column names", metric(nested_dataset), 3300},
        {"a data set inside a template", metric(len_field(18, len_field(2, len_field(1, "inner") + nested_dataset))), 300},
    };
    for (const auto& c : cases) {
        // Called directly because the decode helper above hands back only the text and not the
        // bound.
        auto r = decode_payload_text(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error;
        EXPECT_LE(r.value.size + 1, r.value.bound) << c.what;
        // The check before this one catches too little room, this one too much; a bound that is
        // merely generous would fail here.
        EXPECT_LE(r.value.bound, c.at_most) << c.what;
    }
}

TEST(Decode, FailuresCarryThePrefix) {
    // The first input announces a metric of 5 bytes and then ends. The next two have invalid UTF-8
    // in a metric name and a column name. The last two are broken inside a template and inside
    // field 8, neither of which is shown in a document: what is dropped from the output must be
    // well formed all the same.
    for (const std::string& bytes :
         {hex("12 05"), metric(len_field(1, "\xff")), metric(len_field(17, len_field(2, "\xff"))),
          metric(len_field(18, len_field(1, "\xc3"))), metric(len_field(8, hex("08")))}) {
        auto r = decode(bytes);
        EXPECT_FALSE(r.ok()) << wire::to_hex(bytes);
        // A result of 0 from rfind with start 0 means that the error begins with the prefix.
        EXPECT_EQ(r.error.rfind("Protobuf decoding error: ", 0), 0u) << r.error;
        EXPECT_EQ(r.value, "");
    }
}

}  // namespace
}  // namespace brevmark
