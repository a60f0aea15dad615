/*
 * Converts between OPC UA variants and the gateway's values, in both directions. Reading picks a
 * native value for the common scalar types and falls back to text for the rest. Writing chooses
 * the variant type from the kind of value given, and consults the node's built-in type only for
 * doubles. That type is worked out from a node's DataType attribute and current value, and is
 * passed into the write as an optional. Nothing here keeps state between calls.
 */
#include "protocols/opcua/value_mapping.h"

#include <cmath>
#include <cstdint>
#include <fmt/format.h>

#include "core/value_format.h"
#include "protocols/opcua/encoding/value_text.h"
#include "util/gofmt.h"

namespace tarnel::opcua {
namespace {

// A scalar variant of a type known only at run time; `value` already
// holds the alternative of that type.
Variant scalar(BuiltinType type, Scalar value) {
    Variant v;
    v.type = type;
    v.values.push_back(std::move(value));
    return v;
}

ReadResult asText(const Variant& v) { return ReadResult{Value{variantText(v)}, "string", {}}; }

template <BuiltinType T>
const ScalarOf<T>* first(const Variant& v) {
    return v.values.empty() ? nullptr : scalarIf<T>(v.values.front());
}

// `d` as the integer type T when it is a whole number in [lo, below); the
// bounds are exact doubles (2^63 and 2^64 are, the largest 64-bit integers
// are not).
template <BuiltinType T>
Scalar wholeAs(double d, double lo, double below, bool& fits) {
    // The range test precedes the cast because converting an out-of-range double to an integer is
    // undefined. The upper bound is exclusive: for Byte, 255.0 passes, while 256.0 and 3.5 do not.
    // The finite test is needed since trunc of infinity equals infinity.
    fits = std::isfinite(d) && std::trunc(d) == d && d >= lo && d < below;
    return fits ? makeScalar<T>(static_cast<ScalarOf<T>>(d)) : Scalar{};
}

// The number as `type` when that is a numeric type; nullopt when the type
// is not numeric. `fits` tells whether the number fits the type.
std::optional<Scalar> numberAs(double d, BuiltinType type, bool& fits) {
    fits = true;
    switch (type) {
        case BuiltinType::SByte: return wholeAs<BuiltinType::SByte>(d, -128.0, 128.0, fits);
        case BuiltinType::Byte: return wholeAs<BuiltinType::Byte>(d, 0.0, 256.0, fits);
        case BuiltinType::Int16: return wholeAs<BuiltinType::Int16>(d, -32768.0, 32768.0, fits);
        case BuiltinType::UInt16: return wholeAs<BuiltinType::UInt16>(d, 0.0, 65536.0, fits);
        case BuiltinType::Int32: return wholeAs<BuiltinType::Int32>(d, -2147483648.0, 2147483648.0, fits);
        case BuiltinType::UInt32: return wholeAs<BuiltinType::UInt32>(d, 0.0, 4294967296.0, fits);
        case BuiltinType::Int64:
            return wholeAs<BuiltinType::Int64>(d, -9223372036854775808.0, 9223372036854775808.0, fits);
        case BuiltinType::UInt64: return wholeAs<BuiltinType::UInt64>(d, 0.0, 18446744073709551616.0, fits);
        case BuiltinType::Float: {
            const float f = static_cast<float>(d);
            // Only overflow is refused: 1e39 becomes infinite as a single and does not fit, while
            // an infinity or NaN given as such passes, and 0.1 is rounded.
            fits = !(std::isinf(f) && std::isfinite(d));
            return makeScalar<BuiltinType::Float>(f);
        }
        case BuiltinType::Double: return makeScalar<BuiltinType::Double>(d);
        default: return std::nullopt;
    }
}

}  // namespace

ReadResult readValue(const Variant& v) {
    // Arrays are answered as text whatever their element type.
    if (v.isArray || v.values.empty()) return asText(v);
    switch (v.type) {
        case BuiltinType::Int32:
            if (auto* p = first<BuiltinType::Int32>(v)) return {Value{std::int64_t{*p}}, "int", {}};
            break;
        case BuiltinType::Boolean:
            if (auto* p = first<BuiltinType::Boolean>(v)) return {Value{*p}, "boolean", {}};
            break;
        case BuiltinType::Double:
            if (auto* p = first<BuiltinType::Double>(v)) return {Value{*p}, "float", {}};
            break;
        case BuiltinType::String:
            // A null OPC UA string reads as an empty string, so callers cannot tell the two apart.
            if (auto* p = first<BuiltinType::String>(v)) return {Value{p->value.value_or(std::string())}, "string", {}};
            break;
        case BuiltinType::UInt32:
            if (auto* p = first<BuiltinType::UInt32>(v)) return {Value{std::int64_t{*p}}, "int", {}};
            break;
        case BuiltinType::Int64:
            if (auto* p = first<BuiltinType::Int64>(v)) return {Value{*p}, "int", {}};
            break;
        case BuiltinType::UInt64:
            // Unsigned all the way: 2^63 and above stay positive.
            if (auto* p = first<BuiltinType::UInt64>(v)) return {Value{*p}, "int", {}};
            break;
        case BuiltinType::Float:
            if (auto* p = first<BuiltinType::Float>(v)) return {Value{static_cast<double>(*p)}, "float", {}};
            break;
        // Types without a case, such as Byte, Int16 or DateTime, end up as text with the data type
        // "string". So does a scalar whose stored alternative does not match its declared type,
        // through the breaks above.
        default: break;
    }
    return asText(v);
}

Error writeVariant(const Value& value, std::optional<BuiltinType> nodeType, Variant& out) {
    if (auto* i = value.getIf<std::int64_t>()) {
        out = scalarVariant<BuiltinType::Int32>(static_cast<std::int32_t>(static_cast<std::uint32_t>(*i)));
    } else if (auto* u = value.getIf<std::uint64_t>()) {
        out = scalarVariant<BuiltinType::Int32>(static_cast<std::int32_t>(static_cast<std::uint32_t>(*u)));
    } else if (auto* b = value.getIf<bool>()) {
        out = scalarVariant<BuiltinType::Boolean>(*b);
    } else if (auto* d = value.getIf<double>()) {
        // With node type Int32, 42.0 goes out as Int32 42 and 42.5 is an error. A non-numeric node
        // type yields nullopt and falls through to Float, as an unknown one does.
        if (nodeType) {
            bool fits = true;
            if (std::optional<Scalar> s = numberAs(*d, *nodeType, fits)) {
                if (!fits) {
                    return Error::failure(fmt::format("OPC UA Write value error: {} does not fit the node's data type {}",
                                                      gofmt::formatFloatV(*d), builtinTypeName(*nodeType)));
                }
                out = scalar(*nodeType, std::move(*s));
                return {};
            }
        }
        out = scalarVariant<BuiltinType::Float>(static_cast<float>(*d));
    } else if (auto* s = value.getIf<std::string>()) {
        out = scalarVariant<BuiltinType::String>(UaString{*s});
    } else {
        // Values of any other kind are sent as their formatted text.
        out = scalarVariant<BuiltinType::String>(UaString{gofmt::formatValueV(value)});
    }
    return {};
}

std::optional<BuiltinType> learnedType(const DataValue& dataType, const DataValue& value) {
    // The DataType attribute is preferred because it holds even when the node has no value yet; it
    // must be exactly Good, with a missing status counting as Good.
    if (dataType.status.value_or(kGood) == kGood && dataType.value && !dataType.value->isArray &&
        dataType.value->type == BuiltinType::NodeId) {
        if (auto* id = first<BuiltinType::NodeId>(*dataType.value)) {
            // DataType ids 1..25 in namespace 0 are the built-in types, except
            // 24, which is BaseDataType: any type, told by the value.
            if (id->ns == 0 && id->kind == NodeId::Kind::Numeric && id->numeric >= 1 && id->numeric <= 25 &&
                id->numeric != 24) {
                // The enumerators follow the standard's ids, so DataType 11 gives Double. An id
                // outside the range, such as 290, is left to the value below.
                return static_cast<BuiltinType>(id->numeric);
            }
        }
    }
    // Only the top bit, which marks a bad status, disqualifies the value: an uncertain 0x40000000
    // still reveals its type.
    if ((value.status.value_or(kGood) & 0x80000000u) == 0 && value.value && !value.value->isArray &&
        !value.value->empty()) {
        return value.value->type;
    }
    return std::nullopt;
}

std::string builtinTypeName(BuiltinType t) {
    // Indexed by the enumerator's number, so the order matters: 6 is Int32, 11 is Double, and 26
    // would print as "type 26".
    static constexpr const char* kNames[] = {
        "Null",     "Boolean",    "SByte",          "Byte",       "Int16",         "UInt16",
        "Int32",    "UInt32",     "Int64",          "UInt64",     "Float",         "Double",
        "String",   "DateTime",   "Guid",           "ByteString", "XmlElement",    "NodeId",
        "ExpandedNodeId", "StatusCode", "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",
        "Variant",  "DiagnosticInfo"};
    const auto i = static_cast<std::size_t>(t);
    return i < std::size(kNames) ? kNames[i] : fmt::format("type {}", i);
}

}  // namespace tarnel::opcua
