// Metric objects and payloads made through brevmark, read back through it.
#include "edge/sparkplug/commands.h"
#include "edge/sparkplug/metric_json.h"
#include "edge/sparkplug/payload_codec.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tarnel::edge {
namespace {

boost::json::value decoded(const std::string& payload) {
    std::optional<std::string> json = decodePayload(payload);
    EXPECT_TRUE(json);
    // A payload that fails to decode is recorded as a failure and gives a JSON null, so the empty
    // optional is never dereferenced.
    return json ? boost::json::parse(*json) : boost::json::value();
}

TEST(MetricJson, WritesEveryMemberTheCodecReads) {
    const boost::json::value v(21.5);
    std::string out;
    // The value goes in by pointer, so it has to outlive the call; a null pointer is written as a
    // JSON null.
    appendMetric(out, {"Temp \"A\"", datatype::kDouble, &v, 1700000000123, kQualityGood, true});
    EXPECT_EQ(out,
              R"({"name":"Temp \"A\"","datatype":10,"timestamp":1700000000123,"value":21.5,"is_historical":true,)"
              R"("properties":{"Quality":{"type":3,"value":192}}})");
    // appendMetric adds to what the string already holds, so it must be emptied before the second
    // comparison.
    out.clear();
    appendMetric(out, {"b", datatype::kBoolean, nullptr, 5, std::nullopt, false});
    // Without a quality and with historical false, those members are left out altogether, while a
    // missing value is still written as null.
    EXPECT_EQ(out, R"({"name":"b","datatype":11,"timestamp":5,"value":null})");
}

TEST(Payload, CarriesTimestampsHistoryQualityAndNullsThroughTheCodec) {
    const boost::json::value temp(21.5), count(std::int64_t{-3}), list = boost::json::parse("[1,2,3]");
    // appendMetric writes one object and no separators; the brackets and commas of the array are
    // the caller's job.
    std::string metrics = "[";
    appendMetric(metrics, {"Temp", datatype::kDouble, &temp, 111, std::nullopt, true});
    metrics += ',';
    appendMetric(metrics, {"Count", datatype::kInt64, &count, 222, std::nullopt, false});
    metrics += ',';
    appendMetric(metrics, {"Bad", datatype::kInt64, nullptr, 333, kQualityBad, false});
    metrics += ',';
    appendMetric(metrics, {"Block", datatype::kDataSet, &list, 444, std::nullopt, false});
    metrics += ']';
    std::optional<std::string> payload = encodePayload(1000, 7, metrics);
    ASSERT_TRUE(payload);
    boost::json::value doc = decoded(*payload);
    EXPECT_EQ(doc.at("timestamp"), 1000);
    EXPECT_EQ(doc.at("seq"), 7);
    const auto& m = doc.at("metrics").as_array();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].at("name"), "Temp");
    EXPECT_EQ(m[0].at("value"), 21.5);
    EXPECT_EQ(m[2].at("value"), nullptr);
    EXPECT_EQ(m[3].at("datatype"), 16);
}

TEST(Payload, ADeathCertificateKeepsEverythingButItsSeq) {
    const boost::json::value bdSeq(std::uint64_t{200});
    std::string metrics = "[";
    appendMetric(metrics, {kBdSeqMetric, datatype::kInt64, &bdSeq, 1234, std::nullopt, false});
    metrics += ']';
    // A seq above 127 takes two bytes: both must go.
    std::optional<std::string> payload = encodePayload(1234, 300, metrics);
    ASSERT_TRUE(payload);
    // 300 is encoded as the two bytes AC 02. If only the first went with the tag, the 02 left
    // behind would be read as the start of another field.
    const std::string death = withoutSeq(*payload);
    EXPECT_LT(death.size(), payload->size());
    boost::json::value doc = decoded(death);
    // The decoder shows an absent seq as a null member, so the key can still be looked up.
    EXPECT_EQ(doc.at("seq"), nullptr);
    EXPECT_EQ(doc.at("timestamp"), 1234);
    EXPECT_EQ(doc.at("metrics").at(0).at("name"), "bdSeq");
    EXPECT_EQ(doc.at("metrics").at(0).at("value"), 200);
}

TEST(Payload, ATruncatedPayloadIsLeftAsItIs) {
    // 08 opens field 1 as a varint, and the top bit of 96 promises another byte that never comes.
    // The input then comes back unchanged instead of partly cut.
    const std::string broken("\x08\x96", 2);  // a varint cut short
    EXPECT_EQ(withoutSeq(broken), broken);
}

TEST(Commands, ReadsTheMetricsOfACommandAndSeesARebirthRequest) {
    std::optional<std::string> payload =
        encodePayload(1, 0, R"([{"name":"Node Control/Rebirth","datatype":11,"value":true},)"
                            R"({"name":"Setpoint","datatype":10,"value":42.5}])");
    ASSERT_TRUE(payload);
    std::optional<std::vector<CommandMetric>> metrics = decodeCommand(*payload);
    ASSERT_TRUE(metrics);
    ASSERT_EQ(metrics->size(), 2u);
    EXPECT_EQ((*metrics)[1].name, "Setpoint");
    EXPECT_EQ((*metrics)[1].value, 42.5);
    EXPECT_TRUE(asksRebirth(*metrics));

    payload = encodePayload(1, 0, R"([{"name":"Node Control/Rebirth","datatype":11,"value":false}])");
    metrics = decodeCommand(*payload);
    ASSERT_TRUE(metrics);
    // The metric's name alone asks for nothing; its value must be true.
    EXPECT_FALSE(asksRebirth(*metrics));
}

TEST(Commands, BytesThatAreNoPayloadAreRefused) {
    // In all three bytes the top bit says that more follows, so not even the first tag is
    // complete.
    EXPECT_FALSE(decodeCommand(std::string("\xff\xff\xff", 3)));
}

}  // namespace
}  // namespace tarnel::edge
