// The text forms of node identifiers: "i=85", "ns=2;s=Demo.Int16",
// "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63", "ns=3;b=3q0=". The parser
// takes exactly these forms (addresses of reads and writes); forms that
// name the namespace by URI or carry a server index are refused.
#pragma once

#include <string>
#include <string_view>

#include "protocols/opcua/encoding/types.h"
#include "util/error.h"

namespace tarnel::opcua {

// An optional "ns=<0..65535>;" then "i=<UInt32>", "s=<text>", "g=<GUID>"
// or "b=<base64>". The string and opaque identifiers may be empty. The
// error's text is the reason only, e.g. `invalid namespace index "70000"`.
Error parseNodeId(std::string_view text, NodeId& out);

// The form parseNodeId reads back; "ns=" only for namespaces other than 0.
std::string nodeIdText(const NodeId& id);

// "svr=<index>;" when the server index is not 0, then "nsu=<uri>;" in
// place of "ns=" when a namespace URI is set, then the identifier.
std::string expandedNodeIdText(const ExpandedNodeId& id);

// 8-4-4-4-12 upper-case hex digits.
std::string guidText(const Guid& g);
// The same layout, hex digits in either case.
bool parseGuid(std::string_view text, Guid& out);

}  // namespace tarnel::opcua
