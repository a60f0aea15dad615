// The /metrics exposition: label escaping, histogram buckets, and figures
// that leave with their connection.
#include <vector>

#include <gtest/gtest.h>

#include "metrics/registry.h"

namespace tarnel::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, LabelValuesAreEscaped) {
    // The second literal is not raw, so the input ends in a real newline, which must come out as
    // backslash and n.
    EXPECT_EQ(escapeLabel(R"(modbus:rtu:/dev/a"b\c)" "\n"), R"(modbus:rtu:/dev/a\"b\\c\n)");
    Registry r({"/read"});
    const std::string id = "opcua:opc.tcp://h:4840/\"x\"";
    // The second argument marks a write and the third a success, so this is one successful read.
    r.countDeviceCall(id, false, true, 2ms);
    const std::string text = r.render({{id, true, 0}});
    EXPECT_NE(text.find(R"(tarnel_device_reads_total{connection_id="opcua:opc.tcp://h:4840/\"x\""} 1)"), std::string::npos)
        << text;
}

TEST(Metrics, HistogramBucketsAreCumulativeWithTheBoundInclusive) {
    Histogram h;
    // The sum is 0.0002 + 0.0005 + 0.000501 + 3 + 11 = 14.001201 seconds. The 11 s call exceeds
    // the largest bound, so it shows up only in the last, unbounded bucket.
    for (std::chrono::nanoseconds d : {200us, 500us, 501us, 3000000us, 11000000us}) h.observe(d);
    const Histogram::Snapshot s = h.snapshot();
    EXPECT_EQ(s.cumulative[0], 2u);  // le 0.0005: 200 µs and exactly 500 µs
    EXPECT_EQ(s.cumulative[1], 3u);  // le 0.001
    EXPECT_EQ(s.cumulative[Histogram::kBounds.size() - 1], 4u);  // le 10
    EXPECT_EQ(s.cumulative.back(), 5u);
    EXPECT_NEAR(s.sumSeconds, 14.001201, 1e-9);
}

TEST(Metrics, UnknownPathsCountAsOtherAndGoneConnectionsAreDropped) {
    // The paths given here are the ones that get their own endpoint label. The two 404 requests
    // below go to different unlisted paths, yet add up to a single count of 2 under other.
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
    // Rendering is not read-only: a connection missing from the list passed in loses its stored
    // figures, which is why the later render shows 0 failures instead of 1.
    text = r.render({});
    EXPECT_EQ(text.find("connection_id=\"a\""), std::string::npos);
    // Back in the pool later, it starts from zero.
    text = r.render({{"a", true, 0}});
    EXPECT_NE(text.find("tarnel_device_failures_total{connection_id=\"a\"} 0\n"), std::string::npos);
}

TEST(Metrics, RecentRoundTripPercentilesAreNearestRank) {
    struct Case {
        std::vector<int> ms;
        double p50, p99;
    };
    // Nearest rank picks an actual measurement, never a value between two. With n values it takes
    // the sorted one at position p × n, rounded up: for 1 and 2 the median is position 1, so 1,
    // and the 99th is 1.98 rounded up, so 2. The inputs are unsorted to show that order of arrival
    // does not matter.
    const Case cases[] = {
        {{7}, 7, 7},
        {{1, 2}, 1, 2},
        {{4, 1, 3, 2}, 2, 4},
        // 100 values 1..100: the 50th and the 99th.
        {[] { std::vector<int> v; for (int i = 100; i >= 1; --i) v.push_back(i); return v; }(), 50, 99},
    };
    for (const Case& c : cases) {
        RecentRoundTrips r;
        for (int m : c.ms) r.add(std::chrono::milliseconds(m));
        const auto p = r.percentiles();
        ASSERT_TRUE(p.has_value());
        EXPECT_DOUBLE_EQ(p->p50Ms, c.p50) << c.ms.size() << " values";
        EXPECT_DOUBLE_EQ(p->p99Ms, c.p99) << c.ms.size() << " values";
    }
    // Without measurements there is no result, rather than a zero that would look like a very fast
    // call.
    EXPECT_FALSE(RecentRoundTrips().percentiles().has_value());
}

TEST(Metrics, RecentRoundTripsKeepOnlyTheNewest) {
    RecentRoundTrips r;
    for (std::size_t i = 0; i < RecentRoundTrips::kSize; ++i) r.add(1s);
    // A second full round of kSize values has to displace each 1 s entry.
    for (std::size_t i = 0; i < RecentRoundTrips::kSize; ++i) r.add(2ms);
    EXPECT_DOUBLE_EQ(r.percentiles()->p99Ms, 2.0) << "the slow calls have left the ring";
}

TEST(Metrics, ReportCarriesCreationLastFailureAndRoundTrips) {
    Registry r({"/read"});
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // Asking for the device is enough to create its entry and stamp the creation time, before any
    // call is counted. Times of things that have not happened are reported as 0.
    r.device("a");  // the connect
    std::vector<ConnectionReport> rep = r.report({{"a", true, 0}});
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_GE(rep[0].createdUnixMs, before);
    EXPECT_EQ(rep[0].lastSuccessUnixMs, 0);
    EXPECT_EQ(rep[0].lastErrorUnixMs, 0);
    EXPECT_FALSE(rep[0].roundTrip.has_value());
    const std::int64_t created = rep[0].createdUnixMs;

    r.countDeviceCall("a", false, false, 4ms, "modbus: exception '2' (illegal data address), function '3'");
    r.countDeviceCall("a", false, true, 2ms);
    // A batch of 10 reads, two failed, 1 ms each: one round trip of 10 ms.
    r.countDeviceCalls("a", false, 10, 2, 1ms, "read tcp 127.0.0.1:502: i/o timeout");
    r.countDeviceCall("a", true, true, 6ms);
    // The connected flag and the reconnect count come from this list, not from the calls counted
    // above.
    rep = r.report({{"a", false, 3}});
    ASSERT_EQ(rep.size(), 1u);
    const ConnectionReport& a = rep[0];
    EXPECT_EQ(a.id, "a");
    EXPECT_FALSE(a.connected);
    EXPECT_EQ(a.reconnects, 3u);
    EXPECT_EQ(a.createdUnixMs, created) << "later calls do not move the creation";
    // 1 + 1 + 10 reads, with the batch counted item by item; failures are 1 + 2 = 3.
    EXPECT_EQ(a.reads, 12u);
    EXPECT_EQ(a.writes, 1u);
    EXPECT_EQ(a.failures, 3u);
    EXPECT_EQ(a.lastError, "read tcp 127.0.0.1:502: i/o timeout");
    EXPECT_GE(a.lastErrorUnixMs, before);
    // Greater or equal, since the last failure and the final successful write can fall within the
    // same millisecond.
    EXPECT_GE(a.lastSuccessUnixMs, a.lastErrorUnixMs);
    ASSERT_TRUE(a.roundTrip.has_value());
    // Sorted, the four round trips are 2, 4, 6 and 10, so the median is the second and the 99th
    // percentile the fourth. The failed 4 ms call counts as well.
    EXPECT_DOUBLE_EQ(a.roundTrip->p50Ms, 4.0);  // of 4, 2, 10, 6
    EXPECT_DOUBLE_EQ(a.roundTrip->p99Ms, 10.0);

    // Gone from the pool, its figures go; back later, it starts anew.
    EXPECT_TRUE(r.report({}).empty());
    rep = r.report({{"a", true, 0}});
    EXPECT_EQ(rep[0].reads, 0u);
    EXPECT_EQ(rep[0].lastErrorUnixMs, 0);
}

}  // namespace
}  // namespace tarnel::metrics
