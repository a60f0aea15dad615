// Sparkplug B payload bytes to the JSON document of timestamp, seq and
// metrics (name, alias, datatype, value).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../../result.h"

namespace brevmark {

// Consumes payload. On success the compact JSON text; on failure
// "Protobuf decoding error: " and a description, and no partial document.
Result<std::string> decode_payload_internal(std::vector<std::uint8_t> payload);

}  // namespace brevmark
