// Decoding and encoding with the results as std::string and the failure
// texts the C interface keeps inside, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace brevmark {

// On success the compact JSON text; on failure "Protobuf decoding error: "
// and a description.
Result<std::string> decode_payload_internal(const std::vector<std::uint8_t>& payload);

// On success the encoded payload; on failure "Invalid metrics JSON: " or
// "Protobuf encoding error: " and a description.
Result<std::string> encode_payload_internal(std::uint64_t timestamp, std::uint64_t seq, std::string_view metrics_json);

// What a reading of a metrics list handed over: each metric as one line of
// text (name, alias, datatype and the value as compact JSON, rows read
// without a tree as the list of objects they stand for).
struct MetricsRead {
    bool read = false;  // the general reading: no problem; the usual one: taken
    std::vector<std::string> metrics;
};
MetricsRead read_metrics_general(std::string_view text);
MetricsRead read_metrics_usual(std::string_view text);

}  // namespace brevmark
