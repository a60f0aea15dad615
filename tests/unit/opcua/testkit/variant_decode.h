// A Variant decoded on its own, for tests and fuzz targets; the client
// reads Variants only inside DataValues.
#pragma once

#include "protocols/opcua/encoding/binary.h"
#include "protocols/opcua/encoding/types.h"

namespace tarnel::opcua {

// As inside a DataValue, at the outermost nesting level: type ids 26 to 31
// are reserved for future types, their values kept as ByteStrings under the
// type id received.
Error decode(Reader& r, Variant& v);

}  // namespace tarnel::opcua
