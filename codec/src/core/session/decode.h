// Sparkplug B payload bytes to the JSON document of timestamp, seq and
// metrics (name, alias, datatype, value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "../../result.h"

namespace brevmark {

struct FreeText {
    void operator()(char* p) const { std::free(p); }
};

// The compact JSON text, NUL-terminated, in one buffer from malloc as the C
// interface hands it over.
struct DecodedText {
    std::unique_ptr<char, FreeText> text;
    std::size_t size = 0;  // without the NUL
    // The length, NUL included, that the checked bytes allowed for: the
    // buffer made at the start, which the text never outgrows.
    std::size_t bound = 0;
};

// On failure "Protobuf decoding error: " and a description, and no partial
// document.
Result<DecodedText> decode_payload_text(const std::uint8_t* payload, std::size_t size);

}  // namespace brevmark
