#include "decode.h"

#include "../../sparkplug_b/wire_rules.h"
#include "decoded_payload_writer.h"

namespace brevmark {

Result<std::string> decode_payload_internal(std::vector<std::uint8_t> payload) {
    using R = Result<std::string>;
    // Every wire rule is checked first; the document is then written straight
    // from the bytes, which gives the same text as parsing into messages.
    sparkplug_b::WireCheck check = sparkplug_b::check_payload_wire(payload.data(), payload.size());
    if (!check.error.empty()) return R::failure("Protobuf decoding error: " + check.error);

    std::string out;
    out.reserve(128 + 2 * payload.size());
    write_decoded_payload(out, sparkplug_b::Bytes(reinterpret_cast<const char*>(payload.data()), payload.size()));
    std::vector<std::uint8_t>().swap(payload);  // the input is released before returning
    return R::success(std::move(out));
}

}  // namespace brevmark
