// Writes the metric objects that brevmark's encode_payload_ext_c reads:
// {"name":..,"datatype":..,"value":..,"timestamp":..,"is_historical":true,
//  "properties":{"Quality":{"type":3,"value":0}}}.
#pragma once

#include "edge/common/json_string.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::edge {

// Sparkplug datatype codes the node uses itself.
namespace datatype {
constexpr std::uint32_t kInt32 = 3;
constexpr std::uint32_t kInt64 = 4;
constexpr std::uint32_t kDouble = 10;
constexpr std::uint32_t kBoolean = 11;
constexpr std::uint32_t kString = 12;
constexpr std::uint32_t kDataSet = 16;
}  // namespace datatype

// The Quality property values the node writes (OPC style): 0 bad, 192 good.
constexpr int kQualityBad = 0;
constexpr int kQualityGood = 192;

struct MetricOut {
    std::string_view name;
    std::uint32_t datatype = datatype::kString;
    const boost::json::value* value = nullptr;  // nullptr or null: written as a null value
    std::uint64_t timestamp = 0;
    std::optional<int> quality;  // the Quality property, when set
    bool historical = false;
};

// Appends one metric object to `out` (no separator).
void appendMetric(std::string& out, const MetricOut& metric);

}  // namespace tarnel::edge
