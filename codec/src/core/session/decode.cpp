#include "decode.h"

#include "../../json_writer.h"
#include "../../sparkplug_b/wire_rules.h"
#include "decoded_payload_writer.h"

namespace brevmark {

Result<DecodedText> decode_payload_text(const std::uint8_t* payload, std::size_t size) {
    using R = Result<DecodedText>;
    // Every wire rule is checked first; the document is then written straight
    // from the bytes, which gives the same text as parsing into messages.
    // The check also bounds the document's length, so its buffer is made
    // once: grown in steps, a large document would be copied and its fresh
    // pages faulted in again on every call.
    sparkplug_b::WireCheck check = sparkplug_b::check_payload_wire(payload, size);
    if (!check.error.empty()) return R::failure("Protobuf decoding error: " + check.error);

    MallocText out(check.document_bound);
    write_decoded_payload(out, sparkplug_b::Bytes(reinterpret_cast<const char*>(payload), size));
    DecodedText decoded;
    decoded.size = out.size();
    decoded.bound = check.document_bound;
    decoded.text.reset(out.release());
    return R::success(std::move(decoded));
}

}  // namespace brevmark
