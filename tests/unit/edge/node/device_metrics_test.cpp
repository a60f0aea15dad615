/*
 * Feeds DeviceMetrics successive rounds of read results through apply and checks which metric
 * positions come back as changed, then turns those positions into JSON with dataMetrics, or the
 * whole set with birthMetrics, and parses it back. Results are matched to metrics by position, in
 * constructor order, unless apply is also given a list of indexes. The object keeps values, types
 * and quality from one apply to the next, so within a test the later expectations rest on the
 * earlier calls.
 */
#include "edge/node/device_metrics.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tarnel::edge {
namespace {

MetricSettings metric(const char* name, std::optional<double> deadband = std::nullopt,
                      std::optional<std::uint32_t> type = std::nullopt) {
    MetricSettings m;
    m.name = name;
    m.address = std::string("hr:") + name;
    m.deadband = deadband;
    m.datatype = type;
    return m;
}

ReadItem good(const char* json, const char* type) { return {boost::json::parse(json), type, {}}; }
// A failed read has a null value and an empty type, so it can teach the metric no datatype.
ReadItem bad(const char* error) { return {nullptr, "", error}; }

boost::json::array parsed(const std::string& text) { return boost::json::parse(text).as_array(); }

TEST(DeviceMetrics, TheFirstReadingIsAChangeAndGivesEachMetricItsType) {
    DeviceMetrics d({metric("i"), metric("f"), metric("b"), metric("s"), metric("l"), metric("t", {}, 9)});
    auto c = d.apply({good("1", "int"), good("1.5", "float"), good("true", "boolean"), good("\"x\"", "string"),
                      good("[1,2]", "dataset"), good("7", "int")},
                     1000);
    EXPECT_EQ(c.changed, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    // Five types were just filled in, yet the first apply does not report them as learned. The
    // birth test below sees the flag set for a type that first turns up in a later apply.
    EXPECT_FALSE(c.typeLearned);
    std::vector<std::uint32_t> types;
    for (const auto& m : d.metrics()) types.push_back(*m.datatype);
    EXPECT_EQ(types, (std::vector<std::uint32_t>{4, 10, 11, 12, 16, 9}));  // a configured type wins
}

TEST(DeviceMetrics, OnlyChangesBeyondTheDeadbandCountAndTheDeadbandComparesWithWhatWasPublished) {
    DeviceMetrics d({metric("a", 0.5), metric("b")});
    d.apply({good("10", "int"), good("1", "int")}, 1);
    // The steps run in order on one object and cannot be rearranged: 10.4 and 10.5 leave 10 as the
    // reference, and 10.6 replaces it. 10.5 - 10 is exactly 0.5 in binary, so rounding does not
    // blur the boundary case.
    struct Step {
        const char* a;
        const char* b;
        std::vector<std::size_t> changed;
    } steps[] = {
        {"10.4", "1", {}},     // within the deadband; b the same
        {"10.5", "1", {}},     // exactly the deadband is not beyond it
        {"10.6", "2", {0, 1}}, // beyond: 10.6 is now the published value
        {"11.0", "2", {}},     // 0.4 from 10.6, though 1.0 from the first
        {"\"x\"", "2", {0}},   // not a number: any difference
    };
    for (const Step& s : steps) EXPECT_EQ(d.apply({good(s.a, "float"), good(s.b, "int")}, 2).changed, s.changed) << s.a;
}

TEST(DeviceMetrics, ABadMetricIsNullWithQualityZeroOnceAndComesBackWithQualityGood) {
    DeviceMetrics d({metric("a"), metric("b")});
    d.apply({good("1", "int"), good("2", "int")}, 1);
    auto c = d.apply({bad("exception 2"), good("2", "int")}, 2);
    EXPECT_EQ(c.changed, (std::vector<std::size_t>{0}));
    // The changed positions select what is rendered, so data.at(0) is the first changed metric and
    // not necessarily metric 0.
    auto data = parsed(d.dataMetrics(c.changed, false));
    EXPECT_EQ(data.at(0).at("value"), nullptr);
    EXPECT_EQ(data.at(0).at("properties").at("Quality").at("value"), 0);
    EXPECT_EQ(data.at(0).at("timestamp"), 2);

    EXPECT_TRUE(d.apply({bad("exception 2"), good("2", "int")}, 3).changed.empty());  // still bad: nothing new

    c = d.apply({good("1", "int"), good("2", "int")}, 4);  // the same value as before it went bad
    EXPECT_EQ(c.changed, (std::vector<std::size_t>{0}));
    data = parsed(d.dataMetrics(c.changed, true));
    EXPECT_EQ(data.at(0).at("value"), 1);
    EXPECT_EQ(data.at(0).at("properties").at("Quality").at("value"), 192);
    EXPECT_EQ(data.at(0).at("is_historical"), true);

    c = d.apply({good("5", "int"), good("2", "int")}, 5);
    data = parsed(d.dataMetrics(c.changed, false));
    // Quality goes out only when it turns: the reading after the recovery is good again and
    // carries no properties.
    EXPECT_FALSE(data.at(0).as_object().contains("properties"));
}

TEST(DeviceMetrics, ABirthHoldsEveryMetricAndATypeLearnedLaterIsReported) {
    DeviceMetrics d({metric("a"), metric("b")});
    d.apply({good("1", "int"), bad("timeout")}, 10);
    auto birth = parsed(d.birthMetrics(20));
    ASSERT_EQ(birth.size(), 2u);
    EXPECT_EQ(birth.at(0).at("datatype"), 4);
    // The metric keeps the time of its reading, 10, not the 20 passed to birthMetrics.
    EXPECT_EQ(birth.at(0).at("timestamp"), 10);
    EXPECT_EQ(birth.at(1).at("value"), nullptr);
    EXPECT_EQ(birth.at(1).at("properties").at("Quality").at("value"), 0);

    auto c = d.apply({good("1", "int"), good("2.5", "float")}, 30);
    EXPECT_TRUE(c.typeLearned);
    EXPECT_EQ(parsed(d.birthMetrics(40)).at(1).at("datatype"), 10);
}

TEST(DeviceMetrics, AReadBackTouchesOnlyTheMetricsItNames) {
    DeviceMetrics d({metric("a"), metric("b"), metric("c")});
    d.apply({good("1", "int"), good("2", "int"), good("3", "int")}, 1);
    const std::vector<std::size_t> which{2, 0};
    // Item k belongs to metric which[k]: 30 goes to index 2, and 1 goes to index 0, where it
    // equals the old value and so is no change.
    auto c = d.apply({good("30", "int"), good("1", "int")}, 5, &which);
    EXPECT_EQ(c.changed, (std::vector<std::size_t>{2}));
    EXPECT_EQ(d.metrics()[2].value, 30);
    EXPECT_EQ(d.metrics()[1].value, 2);
    EXPECT_EQ(d.find("c"), 2u);
    EXPECT_EQ(d.find("z"), std::nullopt);
}

}  // namespace
}  // namespace tarnel::edge
