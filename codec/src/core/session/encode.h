// A JSON list of metrics, with the caller's timestamp and sequence number, to
// the bytes of one Sparkplug B payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "../../result.h"

namespace brevmark {

struct FreeBytes {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

// Encoded bytes in a buffer from malloc, as the C interface hands them over.
struct PayloadBytes {
    std::unique_ptr<std::uint8_t, FreeBytes> data;
    std::size_t size = 0;
};

// On success the encoded payload in a malloc'd buffer; on failure "Invalid
// metrics JSON: " or "Protobuf encoding error: " and a description.
Result<PayloadBytes> encode_payload_bytes(std::uint64_t timestamp, std::uint64_t seq, std::string_view metrics_json);

// The same, reading also each metric's own timestamp, is_historical,
// is_transient and properties (see read_metrics_json with
// MetricKeys::Extended) and writing them to the metric.
Result<PayloadBytes> encode_payload_bytes_ext(std::uint64_t timestamp, std::uint64_t seq,
                                              std::string_view metrics_json);

}  // namespace brevmark
