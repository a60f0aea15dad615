// The DecodedPayloadJson document written from the encoded bytes of a
// payload: the value of each metric by the oneof member set, never by the
// datatype code.
#pragma once

#include "../../json_writer.h"
#include "../../sparkplug_b/payload_view.h"

namespace brevmark {

// From the encoded bytes of a payload that passed check_payload_wire,
// without building messages.
void write_decoded_payload(MallocText& out, sparkplug_b::Bytes payload);

}  // namespace brevmark
