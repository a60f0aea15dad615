/*
 * Builds request bodies from awkward input, parses them back with Boost.JSON and compares the
 * result with what went in. Going through a real parser checks escaping and structure together,
 * without fixing the exact text. Only the test of appendJsonString() pins the bytes themselves,
 * and the large batch also looks at how the string was allocated.
 */
#include "edge/gateway/request_bodies.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tarnel::edge {
namespace {

namespace json = boost::json;

TEST(RequestBodies, AddressesAreEscapedAndReadBackAsSent) {
    // The string with a NUL needs its length, 3 + 1 + 4 = 8, because construction from the bare
    // literal would stop at "nul". The empty address must survive as an element too.
    const std::vector<std::string> addresses = {
        "hr:0", "quote\"inside", "back\\slash", "line\nbreak\ttab\r", std::string("nul\0byte", 8),
        "\x01\x1f control", "ns=2;s=Température/°C", "", "/slash/",
    };
    const std::string body = readManyBody("modbus:tcp:\"x\":502:1", addresses);
    boost::system::error_code ec;
    const json::value parsed = json::parse(body, ec);
    ASSERT_FALSE(ec) << body;
    EXPECT_EQ(parsed.at("connection_id").as_string(), "modbus:tcp:\"x\":502:1");
    const auto& list = parsed.at("addresses").as_array();
    ASSERT_EQ(list.size(), addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(std::string(list[i].as_string()), addresses[i]) << i;
    }
    // Nothing besides connection_id and addresses may be in the body.
    EXPECT_EQ(parsed.as_object().size(), 2u);
}

TEST(RequestBodies, ControlCharactersUseTheirShortOrUnicodeEscapes) {
    std::string out;
    // The length 11 takes in the trailing NUL.
    appendJsonString(out, std::string("a\"\\\b\f\n\r\t\x01\x7f\0", 11));
    EXPECT_EQ(out, "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\x7f\\u0000\"");
}

TEST(RequestBodies, ALargeBatchIsOneReservedString) {
    std::vector<std::string> addresses;
    for (int i = 0; i < 10000; ++i) addresses.push_back("hr-float:" + std::to_string(i));
    const std::string body = readManyBody("id", addresses);
    // Reserved once for the whole body: the capacity is close to the size.
    EXPECT_GE(body.capacity(), body.size());
    // The body is roughly 159,000 bytes long. A string grown by repeated appends would usually end
    // with far more than 64 bytes to spare.
    EXPECT_LE(body.capacity(), body.size() + 64);
    const json::value parsed = json::parse(body);
    EXPECT_EQ(parsed.at("addresses").as_array().size(), 10000u);
    EXPECT_EQ(parsed.at("addresses").as_array()[9999].as_string(), "hr-float:9999");
}

TEST(RequestBodies, WritesCarryEachValueAsJson) {
    // One row for each kind of value. 18446744073709551615 is the largest unsigned 64-bit number
    // and does not fit a signed one, so it shows that unsigned values keep their full range.
    const std::vector<WriteRequestItem> writes = {
        {"hr:0", 5},
        {"coil:\"1\"", true},
        {"hr-float:2", 21.5},
        {"DB1.DBW2", -2},
        {"ns=2;s=Name", "text \"quoted\"\n"},
        {"hr:9", nullptr},
        {"hr:10", json::value(18446744073709551615ull)},
        {"hr:11", json::array{1, 2, 3}},
    };
    const std::string body = writeManyBody("id\\1", writes);
    boost::system::error_code ec;
    const json::value parsed = json::parse(body, ec);
    ASSERT_FALSE(ec) << body;
    EXPECT_EQ(parsed.at("connection_id").as_string(), "id\\1");
    const auto& list = parsed.at("writes").as_array();
    ASSERT_EQ(list.size(), writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        // Compared by index, so the order of the writes is checked along with their content.
        EXPECT_EQ(std::string(list[i].at("address").as_string()), writes[i].address);
        EXPECT_EQ(list[i].at("value"), writes[i].value);
    }
}

}  // namespace
}  // namespace tarnel::edge
