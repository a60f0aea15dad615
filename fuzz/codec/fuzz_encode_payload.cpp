// encode_payload_c on arbitrary text. Whatever encodes is exactly what the
// protobuf runtime writes for the same message, and decodes again with the
// caller's timestamp and seq. Whatever the usual reading of metrics lists
// takes, the general reading reads too, into the same metrics.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "brevmark.h"
#include "payload_messages.h"
#include "sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);  // stops at an embedded NUL
    brevmark::MetricsRead usual = brevmark::read_metrics_usual(text);
    if (usual.read) {
        brevmark::MetricsRead general = brevmark::read_metrics_general(text);
        if (!general.read || general.metrics != usual.metrics) std::abort();
    }

    std::size_t len = 12345;
    std::uint8_t* bytes = encode_payload_c(1000, 7, text.c_str(), &len);
    if (bytes == nullptr) {
        if (len != 12345) std::abort();  // out_len untouched on failure
        return 0;
    }
    brevmark::sparkplug_b::Payload payload;
    if (!brevmark::sparkplug_b::parse_payload(bytes, len, payload).empty()) std::abort();
    if (payload.timestamp() != 1000 || payload.seq() != 7) std::abort();
    if (payload.SerializeAsString() != std::string(reinterpret_cast<char*>(bytes), len)) std::abort();
    for (const auto& metric : payload.metrics()) {
        if (!metric.has_is_null() || metric.is_null() != (metric.value_case() == metric.VALUE_NOT_SET)) std::abort();
    }
    char* json = decode_payload_c(bytes, len);
    if (json == nullptr) std::abort();
    free_json_string(json);
    free_payload_bytes(bytes, len);
    return 0;
}
