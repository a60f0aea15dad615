// The /metrics exposition: label escaping, histogram buckets, and figures
// that leave with their connection.
#include <gtest/gtest.h>

#include "metrics/registry.h"

namespace tarnel::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, LabelValuesAreEscaped) {
    EXPECT_EQ(escapeLabel(R"(modbus:rtu:/dev/a"b\c)" "\n"), R"(modbus:rtu:/dev/a\"b\\c\n)");
    Registry r({"/read"});
    const std::string id = "opcua:opc.tcp://h:4840/\"x\"";
    r.countDeviceCall(id, false, true, 2ms);
    const std::string text = r.render({{id, true, 0}});
    EXPECT_NE(text.find(R"(tarnel_device_reads_total{connection_id="opcua:opc.tcp://h:4840/\"x\""} 1)"), std::string::npos)
        << text;
}

TEST(Metrics, HistogramBucketsAreCumulativeWithTheBoundInclusive) {
    Histogram h;
    for (std::chrono::nanoseconds d : {200us, 500us, 501us, 3000000us, 11000000us}) h.observe(d);
    const Histogram::Snapshot s = h.snapshot();
    EXPECT_EQ(s.cumulative[0], 2u);  // le 0.0005: 200 µs and exactly 500 µs
    EXPECT_EQ(s.cumulative[1], 3u);  // le 0.001
    EXPECT_EQ(s.cumulative[Histogram::kBounds.size() - 1], 4u);  // le 10
    EXPECT_EQ(s.cumulative.back(), 5u);
    EXPECT_NEAR(s.sumSeconds, 14.001201, 1e-9);
}

TEST(Metrics, UnknownPathsCountAsOtherAndGoneConnectionsAreDropped) {
    Registry r({"/read"});
    r.countRequest("/read", 200, 1ms);
    r.countRequest("/x/../etc", 404, 1ms);
    r.countRequest("/y", 404, 1ms);
    r.countDeviceCall("a", true, false, 1ms);
    std::string text = r.render({{"a", false, 2}});
    EXPECT_NE(text.find("tarnel_http_requests_total{endpoint=\"other\",status=\"404\"} 2\n"), std::string::npos);
    EXPECT_EQ(text.find("/x/"), std::string::npos) << "request paths never become labels";
    EXPECT_NE(text.find("tarnel_device_failures_total{connection_id=\"a\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("tarnel_device_reconnects_total{connection_id=\"a\"} 2\n"), std::string::npos);
    text = r.render({});
    EXPECT_EQ(text.find("connection_id=\"a\""), std::string::npos);
    // Back in the pool later, it starts from zero.
    text = r.render({{"a", true, 0}});
    EXPECT_NE(text.find("tarnel_device_failures_total{connection_id=\"a\"} 0\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnel::metrics
