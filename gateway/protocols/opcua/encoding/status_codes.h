// Status codes as text, from the standard's table of codes.
#pragma once

#include <string>

#include "protocols/opcua/encoding/types.h"

namespace tarnel::opcua {

// For a code in the table: its description, " Status", its symbolic name
// without underscores, and " (0x<hex>)", e.g. "The node id refers to a node
// that does not exist in the server address space. StatusBadNodeIdUnknown
// (0x80340000)". Any other code gives only "0x<hex>". The hex is upper case
// without leading zeros: Good is "(0x0)".
std::string statusText(StatusCode code);

}  // namespace tarnel::opcua
