// How OPC UA values become the gateway's values and back: the read mapping
// by built-in type, the conversion of a value to be written into a variant,
// and the built-in type a node's attributes reveal. Pure functions.
#pragma once

#include <optional>
#include <string>

#include "core/driver.h"
#include "core/value.h"
#include "protocols/opcua/encoding/types.h"
#include "util/error.h"

namespace tarnel::opcua {

// The value and data-type name a read answers for a non-empty variant.
ReadResult readValue(const Variant& v);

// The variant a write sends. A number goes as `nodeType` when that is a
// numeric type and the number fits it exactly (Float: the nearest single),
// and as a Float when the node's type is not known; a number that does not
// fit fails with "OPC UA Write value error: ...". Other kinds ignore
// `nodeType`.
Error writeVariant(const Value& value, std::optional<BuiltinType> nodeType, Variant& out);

// The built-in type of a node's value from its DataType attribute (a
// built-in type id in namespace 0) or else from the type of its current
// value; empty when neither tells.
std::optional<BuiltinType> learnedType(const DataValue& dataType, const DataValue& value);

// "Int32", "Byte", ...: the standard's name of a built-in type.
std::string builtinTypeName(BuiltinType t);

}  // namespace tarnel::opcua
