// encode_payload_c and encode_payload_ext_c on arbitrary text. Whatever
// encodes is exactly what the protobuf runtime writes for the same message,
// and decodes again with the caller's timestamp and seq. Whatever
// encode_payload_c takes without a metric's own timestamp, flags and
// properties, encode_payload_ext_c encodes to the same bytes. Whatever the usual reading of metrics lists
// takes, the general reading reads too, into the same metrics.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "brevmark.h"
#include "payload_messages.h"
#include "sessions.h"

namespace {

// The encoding's bytes, or empty when refused (out_len then untouched).
std::string encode_checked(std::uint8_t* (*encode)(std::uint64_t, std::uint64_t, const char*, std::size_t*),
                           const std::string& text, bool extended) {
    std::size_t len = 12345;
    std::uint8_t* bytes = encode(1000, 7, text.c_str(), &len);
    if (bytes == nullptr) {
        if (len != 12345) std::abort();  // out_len untouched on failure
        return {};
    }
    brevmark::sparkplug_b::Payload payload;
    if (!brevmark::sparkplug_b::parse_payload(bytes, len, payload).empty()) std::abort();
    if (payload.timestamp() != 1000 || payload.seq() != 7) std::abort();
    if (payload.SerializeAsString() != std::string(reinterpret_cast<char*>(bytes), len)) std::abort();
    for (const auto& metric : payload.metrics()) {
        if (!metric.has_is_null() || metric.is_null() != (metric.value_case() == metric.VALUE_NOT_SET)) std::abort();
        if (!extended && (metric.timestamp() != 1000 || metric.has_is_historical() || metric.has_is_transient() ||
                          metric.has_properties())) {
            std::abort();
        }
        if (metric.has_properties() && metric.properties().keys_size() != metric.properties().values_size()) {
            std::abort();
        }
    }
    char* json = decode_payload_c(bytes, len);
    if (json == nullptr) std::abort();
    free_json_string(json);
    std::string out(reinterpret_cast<char*>(bytes), len);
    free_payload_bytes(bytes, len);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);  // stops at an embedded NUL
    brevmark::MetricsRead usual = brevmark::read_metrics_usual(text);
    if (usual.read) {
        brevmark::MetricsRead general = brevmark::read_metrics_general(text);
        if (!general.read || general.metrics != usual.metrics) std::abort();
    }

    std::string plain = encode_checked(encode_payload_c, text, false);
    std::string extended = encode_checked(encode_payload_ext_c, text, true);
    // Without the extra keys the two encodings agree.
    bool extra_keys = text.find("timestamp") != std::string::npos || text.find("is_historical") != std::string::npos ||
                      text.find("is_transient") != std::string::npos || text.find("properties") != std::string::npos ||
                      text.find('\\') != std::string::npos;  // an escape may spell a key
    if (!extra_keys && plain != extended) std::abort();
    return 0;
}
