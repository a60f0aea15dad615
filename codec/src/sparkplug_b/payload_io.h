// Reading and writing whole Sparkplug B payloads in the protobuf wire format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sparkplug_b.pb.h"

namespace brevmark::sparkplug_b {

using Payload = brevmark::sparkplug_b::Payload;

// Decodes one Payload (no length prefix) into an empty message. Returns an
// empty text on success, otherwise a description of the failure; the message
// is then left cleared.
std::string parse_payload(const std::uint8_t* data, std::size_t size, Payload& out);

// Appends the encoding of payload to out. Returns an empty text on success,
// otherwise a description stating the required and the remaining size.
std::string serialize_payload(const Payload& payload, std::string& out);

}  // namespace brevmark::sparkplug_b
