// GET /connections: the JSON of the pool's connections, protocols read off
// their identifiers, and the time texts.
#include "http/connections_answer.h"

#include <gtest/gtest.h>

namespace tarnel::http {
namespace {

TEST(ConnectionsAnswer, ListsEveryReportWithNullsForNever) {
    // Only the identifier, state and creation time are set here; the counters left alone come out
    // as 0 and the unset times, error and percentiles as null.
    metrics::ConnectionReport fresh;
    fresh.id = "s7:127.0.0.1:102:0:1";
    fresh.connected = true;
    fresh.createdUnixMs = 1'797'588'000'123;  // 2026-12-18T10:00:00.123Z
    metrics::ConnectionReport failing;
    failing.id = "modbus:tcp:127.0.0.1:5020:1";
    failing.createdUnixMs = 1'797'588'000'000;
    failing.reads = 12;
    failing.writes = 1;
    failing.failures = 3;
    failing.reconnects = 2;
    failing.lastSuccessUnixMs = 1'797'588'060'000;
    failing.lastError = "dial tcp 127.0.0.1:5020: connect: connection refused <\"x\">";
    failing.lastErrorUnixMs = 1'797'588'061'005;
    failing.roundTrip = metrics::RecentRoundTrips::Percentiles{1.25, 40};

    const HttpAnswer a = connectionsAnswer("GET", {fresh, failing});
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.plainText);
    // The whole text is compared, so the order of the keys, the order of the reports and the
    // closing line feed are all fixed. The error time is 61005 ms after the creation time, hence
    // 10:01:01.005.
    EXPECT_EQ(a.body,
              "{\"connections\":["
              "{\"connection_id\":\"s7:127.0.0.1:102:0:1\",\"protocol\":\"s7\",\"connected\":true,"
              "\"created\":\"2026-12-18T10:00:00.123Z\",\"reads\":0,\"writes\":0,\"failures\":0,\"reconnects\":0,"
              "\"last_error\":null,\"last_error_time\":null,\"last_success\":null,"
              "\"round_trip_p50_ms\":null,\"round_trip_p99_ms\":null},"
              "{\"connection_id\":\"modbus:tcp:127.0.0.1:5020:1\",\"protocol\":\"modbus-tcp\",\"connected\":false,"
              "\"created\":\"2026-12-18T10:00:00.000Z\",\"reads\":12,\"writes\":1,\"failures\":3,\"reconnects\":2,"
              "\"last_error\":\"dial tcp 127.0.0.1:5020: connect: connection refused \\u003c\\\"x\\\"\\u003e\","
              "\"last_error_time\":\"2026-12-18T10:01:01.005Z\",\"last_success\":\"2026-12-18T10:01:00.000Z\","
              "\"round_trip_p50_ms\":1.25,\"round_trip_p99_ms\":40}"
              "]}\n");
    EXPECT_EQ(connectionsAnswer("GET", {}).body, "{\"connections\":[]}\n");
}

TEST(ConnectionsAnswer, OnlyGetAndHead) {
    for (const char* m : {"GET", "HEAD"}) EXPECT_EQ(connectionsAnswer(m, {}).status, 200) << m;
    // The method is matched exactly, so "get" is refused like an unknown one.
    for (const char* m : {"POST", "DELETE", "get"}) EXPECT_EQ(connectionsAnswer(m, {}).status, 405) << m;
}

TEST(ConnectionsAnswer, ProtocolOfIdentifier) {
    const std::pair<const char*, const char*> cases[] = {
        {"modbus:tcp:127.0.0.1:502:1", "modbus-tcp"},
        {"modbus:rtu:/dev/ttyUSB0:19200:8:N:1:1", "modbus-rtu"},
        {"s7:10.0.0.5:102:0:1", "s7"},
        {"opcua:opc.tcp://plc:4840#Basic256Sha256/SignAndEncrypt/op", "opcua"},
        {"plain", "plain"},
    };
    // A modbus identifier gives its first two parts joined by a hyphen, others the part before the
    // first colon; without a colon the whole text is the protocol.
    for (const auto& [id, protocol] : cases) EXPECT_EQ(protocolOf(id), protocol) << id;
}

TEST(ConnectionsAnswer, UtcTimeText) {
    // Milliseconds are padded to three digits.
    EXPECT_EQ(utcTimeText(1), "1970-01-01T00:00:00.001Z");
    // 2000 is a leap year although it is a century, and 999 ms must not round up to the next
    // second.
    EXPECT_EQ(utcTimeText(951'782'400'999), "2000-02-29T00:00:00.999Z");
    EXPECT_EQ(utcTimeText(1'797'588'000'123), "2026-12-18T10:00:00.123Z");
}

}  // namespace
}  // namespace tarnel::http
