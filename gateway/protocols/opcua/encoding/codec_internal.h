// Shared by the codec's source files only: the decoders of the types that
// nest, with the nesting level they start at, and the error texts.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocols/opcua/encoding/binary.h"
#include "protocols/opcua/encoding/types.h"

namespace tarnel::opcua::detail {

Error decodeVariant(Reader& r, Variant& v, int depth);
Error decodeDataValue(Reader& r, DataValue& v, int depth);
Error decodeDiagnosticInfo(Reader& r, DiagnosticInfo& v, int depth);

// "opcua: decoding: <what>".
Error decodingError(std::string_view what);
Error tooDeep();
// A mask or encoding byte with bits this encoding does not define.
Error unknownBits(std::string_view what, std::uint8_t byte);

}  // namespace tarnel::opcua::detail
