// The symbolic names of status codes, for tests and fuzz targets that hold
// the standard's table and the texts made from it to each other.
#pragma once

#include <string_view>

#include "protocols/opcua/encoding/types.h"

namespace tarnel::opcua {

// The symbolic name ("BadNodeIdUnknown"), or empty for a code not in the
// table. Only exact codes match: info bits set make another code.
std::string_view statusName(StatusCode code);

}  // namespace tarnel::opcua
