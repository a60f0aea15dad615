// The default text form of OPC UA values, as the gateway answers values it
// does not map to JSON numbers or booleans. Numbers in shortest round-trip
// decimal, strings as they are, arrays as "[a b c]", Null as "<nil>".
#pragma once

#include <string>

#include "protocols/opcua/encoding/types.h"

namespace tarnel::opcua {

// Scalars by type: Boolean "true"/"false"; integers in decimal; Float and
// Double as the shortest decimal that reads back ("0.1", "1e+06", "NaN");
// String, XmlElement and LocalizedText their text (null as empty);
// DateTime as dateTimeText; Guid 8-4-4-4-12 upper-case hex; ByteString
// base64; NodeId and ExpandedNodeId their standard text; StatusCode as
// statusText; QualifiedName "ns:name" ("name" in namespace 0);
// ExtensionObject "{<type id> <none|binary|xml> <body>}" with a binary body
// in base64; DataValue and DiagnosticInfo their set fields in braces.
// Arrays space-separated in brackets; a multi-dimensional array nests by
// its dimensions, "[[1 2 3] [4 5 6]]".
std::string variantText(const Variant& v);

// RFC 3339 in UTC with the fraction of a second only when it is not zero:
// "2024-05-01T12:00:00.5Z"; DateTime 0 is "1601-01-01T00:00:00Z".
std::string dateTimeText(DateTime t);

// "{value: 5, status: ..., source timestamp: ..., source picoseconds: 10,
// server timestamp: ..., server picoseconds: 20}" with the fields set.
std::string dataValueText(const DataValue& v);

std::string diagnosticInfoText(const DiagnosticInfo& d);

}  // namespace tarnel::opcua
