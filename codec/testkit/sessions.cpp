#include "sessions.h"

#include "core/session/decode.h"
#include "core/session/encode.h"

namespace brevmark {

Result<std::string> decode_payload_internal(const std::vector<std::uint8_t>& payload) {
    auto decoded = decode_payload_text(payload.data(), payload.size());
    if (!decoded.ok()) return Result<std::string>::failure(std::move(decoded.error));
    return Result<std::string>::success(std::string(decoded.value.text.get(), decoded.value.size));
}

Result<std::string> encode_payload_internal(std::uint64_t timestamp, std::uint64_t seq, std::string_view metrics_json) {
    auto encoded = encode_payload_bytes(timestamp, seq, metrics_json);
    if (!encoded.ok()) return Result<std::string>::failure(std::move(encoded.error));
    const auto* data = reinterpret_cast<const char*>(encoded.value.data.get());
    return Result<std::string>::success(std::string(data, encoded.value.size));
}

}  // namespace brevmark
