#include "payload_io.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "wire_rules.h"

namespace brevmark::sparkplug_b {

std::string parse_payload(const std::uint8_t* data, std::size_t size, Payload& out) {
    WireCheck check = check_payload_wire(data, size);
    if (!check.error.empty()) return check.error;
    // Unlisted fields are dropped, not kept as unknown fields of the message.
    std::string stripped;
    if (check.has_unlisted) {
        stripped = strip_unlisted_fields(data, size);
        data = reinterpret_cast<const std::uint8_t*>(stripped.data());
        size = stripped.size();
    }
    // The rules above are stricter than the runtime's, so what passes them
    // parses; the runtime only takes sizes that fit an int.
    if (size > static_cast<std::size_t>(INT_MAX)) {
        return "Payload: input of " + std::to_string(size) + " bytes is too large";
    }
    if (!out.ParseFromArray(data, static_cast<int>(size))) {
        out.Clear();
        return "Payload: failed to parse";
    }
    return {};
}

std::string serialize_payload(const Payload& payload, std::string& out) {
    std::size_t required = payload.ByteSizeLong();
    // A protobuf message is at most INT_MAX bytes; the string takes at most
    // its max_size() in all.
    std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(INT_MAX), out.max_size() - out.size());
    if (required > room) {
        return "Payload: encoding needs " + std::to_string(required) + " bytes, room for " +
               std::to_string(room);
    }
    std::size_t start = out.size();
    out.resize(start + required);
    payload.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + start));
    return {};
}

}  // namespace brevmark::sparkplug_b
