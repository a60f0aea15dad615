// A JSON list of metrics, with the caller's timestamp and sequence number, to
// the bytes of one Sparkplug B payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "../../result.h"

namespace brevmark {

// On success the encoded payload; on failure "Invalid metrics JSON: " or
// "Protobuf encoding error: " and a description.
Result<std::string> encode_payload_internal(std::uint64_t timestamp, std::uint64_t seq, std::string_view metrics_json);

}  // namespace brevmark
