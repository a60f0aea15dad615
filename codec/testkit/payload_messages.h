// Whole Sparkplug B payloads parsed into and serialized from the protobuf
// runtime's messages: the model the tests and fuzzers hold the library to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sparkplug_b.pb.h"
#include "sparkplug_b/wire_rules.h"

namespace brevmark::sparkplug_b {

using Payload = brevmark::sparkplug_b::Payload;

// Decodes one Payload (no length prefix) into an empty message. Returns an
// empty text on success, otherwise a description of the failure; the message
// is then left cleared.
std::string parse_payload(const std::uint8_t* data, std::size_t size, Payload& out);

// The encoding of a Payload that passed check_payload_wire, less every field
// the schema does not list (extension members keep an empty body).
std::string strip_unlisted_fields(const std::uint8_t* data, std::size_t size);

// Appends the encoding of payload to out. Returns an empty text on success,
// otherwise a description stating the required and the remaining size.
std::string serialize_payload(const Payload& payload, std::string& out);

}  // namespace brevmark::sparkplug_b
