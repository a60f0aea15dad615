// The DecodedPayloadJson document: keys timestamp, seq and metrics; each
// metric name, alias, datatype and value; every key present, absent fields
// as null; the value by the oneof member set, never by the datatype code.
#pragma once

#include <string>

#include "../../sparkplug_b/payload_view.h"
#include "sparkplug_b.pb.h"

namespace brevmark {

// From the encoded bytes of a payload that passed check_payload_wire,
// without building messages.
void write_decoded_payload(std::string& out, sparkplug_b::Bytes payload);

// From a decoded message; the same text as the form above for the same
// payload.
void write_decoded_payload(std::string& out, const sparkplug_b::Payload& payload);

}  // namespace brevmark
