// Sparkplug payloads through brevmark's C interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::edge {

// Encodes a metrics JSON array (metric objects as metric_json.h writes them)
// with the payload's timestamp and seq. Nothing when brevmark refuses the
// text, which only a fault of the node itself can cause.
std::optional<std::string> encodePayload(std::uint64_t timestamp, std::uint64_t seq, const std::string& metricsJson);

// The payload without its seq field: a death certificate carries none.
std::string withoutSeq(std::string_view payload);

// Decodes a payload to brevmark's JSON document; nothing when it is not a
// valid payload.
std::optional<std::string> decodePayload(std::string_view payload);

}  // namespace tarnel::edge
