// The wire rules of the Sparkplug B schema that go beyond what the protobuf
// runtime enforces for it: strings must be valid UTF-8, nested messages go at
// most 100 levels below the Payload, a listed field must come with its own
// wire type (DataSet.types also packed), keys fit in 32 bits and name a field
// other than 0, varints are at most 10 bytes with a tenth byte of 0 or 1, and
// groups of unlisted fields close with their own end marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brevmark::sparkplug_b {

constexpr int kMaxNesting = 100;

struct WireCheck {
    std::string error;          // empty when every rule holds
    bool has_unlisted = false;  // fields the schema does not list were seen
    // When every rule holds: the length of the JSON document decoding
    // writes, its closing NUL included, at most.
    std::size_t document_bound = 0;
};

// Walks an encoded Payload. On a breach the error names the message and field
// where the first one is.
WireCheck check_payload_wire(const std::uint8_t* data, std::size_t size);

}  // namespace brevmark::sparkplug_b
