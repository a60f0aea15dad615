/*
 * Feeds JSON request bodies to the decode functions and checks both the returned Error and the
 * record they fill. An Error tests true on failure, so ASSERT_FALSE means the body was accepted.
 * Connect, disconnect, read and write bodies share the same leniencies: keys match without regard
 * to case, null is accepted as a body, and unknown members are skipped. Most tests are tables run
 * through one loop, with a fresh record per row so nothing leaks from the row before. The body is
 * streamed into the assertions to identify a failing row.
 */
#include "api/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarnel {
namespace {

TEST(ConnectReqDecoding, AcceptsAndMapsFields) {
    struct Want {
        std::string protocol, ip, url;
        std::int64_t port, slot, slaveId, baudRate, timeoutMs;
    };
    // Fields the body leaves out, or sets to null, keep the empty string or 0 of a fresh record.
    // In the Kelvin sign row the letter e is spelled \x65, because a plain e is a hex digit and
    // would be swallowed by the \xAA escape before it. The integer row uses the two ends of the
    // 64-bit range, which must arrive exactly, and -0 arrives as plain 0.
    const struct {
        const char* body;
        Want want;
    } cases[] = {
        {R"({"protocol":"s7","ip":"10.0.0.1","port":102,"rack":0,"slot":2})", {"s7", "10.0.0.1", "", 102, 2, 0, 0, 0}},
        {"null", {"", "", "", 0, 0, 0, 0, 0}},
        {" \n{}", {"", "", "", 0, 0, 0, 0, 0}},
        {R"({"PROTOCOL":"modbus","Url":"opc.tcp://x","TimeOut_MS":5})", {"modbus", "", "opc.tcp://x", 0, 0, 0, 0, 5}},
        // The exact key wins over a case-insensitive one only by order: each key assigns.
        {R"({"IP":"a","ip":"b","Ip":"c"})", {"", "c", "", 0, 0, 0, 0, 0}},
        {R"({"ip":"first","ip":"second"})", {"", "second", "", 0, 0, 0, 0, 0}},
        {R"({"unknown":[1,{"x":2}],"ip":"x","port":null})", {"", "x", "", 0, 0, 0, 0, 0}},
        {R"({"port":-0,"slave_id":-9223372036854775808,"baud_rate":9223372036854775807})",
         {"", "", "", 0, 0, INT64_MIN, INT64_MAX, 0}},
        // Anything after the first value is ignored.
        {R"({"ip":"x"} trailing garbage {)", {"", "x", "", 0, 0, 0, 0, 0}},
        {R"({"ip":"x"}{"ip":"y"})", {"", "x", "", 0, 0, 0, 0, 0}},
        // Kelvin sign and long s fold like k and s.
        {"{\"\xE2\x84\xAA\x65y\":1, \"\xC5\xBFlot\":3}", {"", "", "", 0, 3, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        ConnectReq got;
        // ASSERT rather than EXPECT: after a failed decode the field comparisons below would say
        // nothing useful, so the test stops here.
        ASSERT_FALSE(decodeConnectReq(c.body, got)) << c.body;
        EXPECT_EQ(got.Protocol, c.want.protocol) << c.body;
        EXPECT_EQ(got.IP, c.want.ip) << c.body;
        EXPECT_EQ(got.URL, c.want.url) << c.body;
        EXPECT_EQ(got.Port, c.want.port) << c.body;
        EXPECT_EQ(got.Slot, c.want.slot) << c.body;
        EXPECT_EQ(got.SlaveID, c.want.slaveId) << c.body;
        EXPECT_EQ(got.BaudRate, c.want.baudRate) << c.body;
        EXPECT_EQ(got.TimeoutMs, c.want.timeoutMs) << c.body;
    }
}

TEST(ConnectReqDecoding, RefusesUndecodableBodies) {
    // Integer fields go by how the number is written, not only by its value: 502.0 and 5e2 are
    // whole numbers yet refused, as are values one past either end of the 64-bit range. A quoted
    // number is not converted. Top-level values other than an object or null fail. Syntax errors
    // fail when they lie inside the first value, unlike garbage after it.
    const char* cases[] = {
        "",
        "   ",
        "{",
        R"({"ip":"x",})",
        R"({"port":"502"})",
        R"({"port":502.0})",
        R"({"port":5e2})",
        R"({"port":1E2})",
        R"({"port":9223372036854775808})",
        R"({"port":-9223372036854775809})",
        R"({"port":true})",
        R"({"ip":5})",
        R"({"ip":["x"]})",
        R"({"ip":{"a":1}})",
        R"({"ip":true})",
        R"(["ip"])",
        R"("text")",
        "42",
        "true",
        R"({'ip':'x'})",
        R"({"ip":"x" /* comment */})",
        R"({"ip":"\q"})",
        "{\"ip\":\"a\nb\"}",
        R"({"port":01})",
        R"({"port":NaN})",
    };
    for (const char* body : cases) {
        ConnectReq got;
        EXPECT_TRUE(decodeConnectReq(body, got)) << body;
    }
}

TEST(RequestDecoding, InvalidUtf8BecomesReplacementCharacterPerByte) {
    ReadReq got;
    // Each undecodable byte yields its own U+FFFD: two for \xff\xfe, and two more for \xE2\x82, a
    // three-byte sequence cut short. The literal is split before b because b is a hex digit and
    // would otherwise extend the \xfe escape.
    ASSERT_FALSE(decodeReadReq("{\"address\":\"a\xff\xfe" "b\xE2\x82\"}", got));
    EXPECT_EQ(got.Address, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RequestDecoding, EscapesAreDecoded) {
    ReadReq got;
    ASSERT_FALSE(decodeReadReq(R"({"address":"DB1.DBX0.3\u00e9\n\"\ud83d\ude00"})", got));
    EXPECT_EQ(got.Address, "DB1.DBX0.3\xC3\xA9\n\"\xF0\x9F\x98\x80");
}

TEST(RequestDecoding, UnpairedSurrogateEscapesBecomeReplacementCharacter) {
    const struct {
        const char* body;
        const char* want;
    } cases[] = {
        {R"({"address":"\ud800x"})", "\xEF\xBF\xBDx"},
        {R"({"address":"\udc00"})", "\xEF\xBF\xBD"},
        {R"({"address":"\ud800\u0041"})", "\xEF\xBF\xBD" "A"},
        {R"({"address":"\ud83d\ude00\ud83d"})", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
        {R"({"address":"\\ud800"})", "\\ud800"},
    };
    for (const auto& c : cases) {
        ReadReq got;
        ASSERT_FALSE(decodeReadReq(c.body, got)) << c.body;
        EXPECT_EQ(got.Address, c.want) << c.body;
    }
}

// The /read body: the addresses list taken item by item, members of nested
// values never mistaken for the request's own, and the record rules kept.
TEST(ReadReqDecoding, ListsNestingAndTheRecordRules) {
    // Non-string items stay in the list as empty strings, so positions still match the request: a,
    // 1, [b], {c:d}, null, e gives six entries, with index 1 reported as the first bad one. A
    // repeated list replaces the earlier one instead of appending, while a later null leaves list
    // and flag alone. An empty list still sets hasAddresses, which tells it apart from an absent
    // or null one.
    const struct {
        std::string body;
        bool fails;
        std::string id, address;
        std::vector<std::string> addresses;
        bool hasAddress = false, hasAddresses = false;
        int bad = -1;  // index of the first bad item
    } cases[] = {
        {R"({"connection_id":"c","addresses":["a","b"]})", false, "c", "", {"a", "b"}, false, true},
        {R"({"Addresses":["a"],"ADDRESS":"x"})", false, "", "x", {"a"}, true, true},
        {"{\"ADDRE\xC5\xBFSES\":[\"a\"]}", false, "", "", {"a"}, false, true},
        {R"({"addresses":["a",1,["b"],{"c":"d"},null,"e"]})", false, "", "", {"a", "", "", "", "", "e"}, false, true, 1},
        {R"({"addresses":[]})", false, "", "", {}, false, true},
        {R"({"addresses":null,"address":null})", false, "", "", {}, false, false},
        {R"({"addresses":["a"],"addresses":["b","c"]})", false, "", "", {"b", "c"}, false, true},
        {R"({"addresses":["a"],"addresses":null})", false, "", "", {"a"}, false, true},
        {R"({"x":{"address":"no","addresses":["no"]},"address":"yes"})", false, "", "yes", {}, true, false},
        {R"({"x":[{"connection_id":"no"}],"connection_id":"id"})", false, "id", "", {}, false, false},
        {R"({"addresses":["a\u00e9\ud800"]})", false, "", "", {"a\xC3\xA9\xEF\xBF\xBD"}, false, true},
        {R"({"address":"a"} trailing)", false, "", "a", {}, true, false},
        {"null", false, "", "", {}, false, false},
        {R"({"addresses":"a"})", true, "", "", {}},
        {R"({"addresses":{"a":1}})", true, "", "", {}},
        {R"({"connection_id":5})", true, "", "", {}},
        {R"({"address":["a"]})", true, "", "", {}},
        {R"([{"address":"a"}])", true, "", "", {}},
        {R"("text")", true, "", "", {}},
        {R"({"addresses":["a",)", true, "", "", {}},
        {"{\"x\":" + std::string(1001, '[') + std::string(1001, ']') + "}", true, "", "", {}},
    };
    for (const auto& c : cases) {
        ReadReq got;
        const Error err = decodeReadReq(c.body, got);
        EXPECT_EQ(bool(err), c.fails) << c.body;
        // For a refused body only the error counts; what the record holds by then is not checked.
        if (c.fails) continue;
        EXPECT_EQ(got.ConnectionID, c.id) << c.body;
        EXPECT_EQ(got.Address, c.address) << c.body;
        EXPECT_EQ(got.Addresses, c.addresses) << c.body;
        EXPECT_EQ(got.HasAddress, c.hasAddress) << c.body;
        EXPECT_EQ(got.HasAddresses, c.hasAddresses) << c.body;
        EXPECT_EQ(got.BadAddress.found, c.bad >= 0) << c.body;
        if (c.bad >= 0) {
            EXPECT_EQ(got.BadAddress.index, static_cast<std::size_t>(c.bad)) << c.body;
        }
    }
}

TEST(WriteReqDecoding, ValueKeepsJsonShapeWithEveryNumberAsDouble) {
    // Integers lose precision once they become doubles: 9007199254740993 is 2^53 + 1 and rounds to
    // 9007199254740992. Too small a number, 1e-400, quietly becomes 0. A missing value and an
    // explicit null both give the empty Value, and for a repeated object key the last one wins, so
    // b ends as 3.
    const struct {
        const char* body;
        Value want;
    } cases[] = {
        {R"({"value":1})", Value{1.0}},
        {R"({"value":-0})", Value{-0.0}},
        {R"({"value":-0.0})", Value{-0.0}},
        {R"({"value":1.5e3})", Value{1500.0}},
        {R"({"value":18446744073709551615})", Value{18446744073709551615.0}},
        {R"({"value":9007199254740993})", Value{9007199254740992.0}},
        {R"({"value":1e-400})", Value{0.0}},
        {R"({"value":0.1})", Value{0.1}},
        {R"({"value":2.2250738585072011e-308})", Value{2.2250738585072011e-308}},
        {R"({"value":"text"})", Value{"text"}},
        {R"({"value":true})", Value{true}},
        {R"({"value":null})", Value{}},
        {R"({})", Value{}},
        {R"({"value":[1,"a",[null]]})", Value{ValueList{Value{1.0}, Value{"a"}, Value{ValueList{Value{}}}}}},
        {R"({"value":{"b":1,"a":2,"b":3}})", Value{ValueMap{{"a", Value{2.0}}, {"b", Value{3.0}}}}},
        {R"({"VALUE":7})", Value{7.0}},
    };
    for (const auto& c : cases) {
        WriteReq got;
        ASSERT_FALSE(decodeWriteReq(c.body, got)) << c.body;
        EXPECT_EQ(got.Value_, c.want) << c.body;
        // -0.0 and 0.0 compare equal as doubles, so the sign needs its own check.
        if (const double* d = got.Value_.getIf<double>()) {
            EXPECT_EQ(std::signbit(*d), std::signbit(c.want.get<double>())) << c.body;
        }
    }
}

// Overflow is an error where underflow is not, and it fails the whole body even when the number
// sits inside a list.
TEST(WriteReqDecoding, NumberBeyondDoubleRangeFails) {
    WriteReq got;
    EXPECT_TRUE(decodeWriteReq(R"({"value":1e400})", got));
    EXPECT_TRUE(decodeWriteReq(R"({"value":[-1e309]})", got));
}

TEST(DisconnectReqDecoding, NullAndObjects) {
    // One record serves all three calls, so the order matters: the null body has to come first for
    // the empty id to prove that null sets nothing.
    DisconnectReq got;
    EXPECT_FALSE(decodeDisconnectReq("null", got));
    EXPECT_EQ(got.ConnectionID, "");
    EXPECT_FALSE(decodeDisconnectReq(R"({"Connection_ID":"modbus:tcp:h:502:1"})", got));
    EXPECT_EQ(got.ConnectionID, "modbus:tcp:h:502:1");
    EXPECT_TRUE(decodeDisconnectReq("nope", got));
}

TEST(RequestDecoding, DeepNestingIsParsedNotCrashed) {
    // The nesting limit lies between these two depths: 900 lists inside the object pass and 1100
    // are refused with an error.
    std::string deep = R"({"value":)" + std::string(900, '[') + std::string(900, ']') + "}";
    WriteReq got;
    EXPECT_FALSE(decodeWriteReq(deep, got));
    std::string tooDeep = R"({"value":)" + std::string(1100, '[') + std::string(1100, ']') + "}";
    EXPECT_TRUE(decodeWriteReq(tooDeep, got));
}

}  // namespace
}  // namespace tarnel
