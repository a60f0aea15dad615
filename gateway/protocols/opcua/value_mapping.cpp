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

// Whether `d` is a whole number within [lo, hi].
bool wholeWithin(double d, double lo, double hi) { return std::isfinite(d) && std::trunc(d) == d && d >= lo && d <= hi; }

// The number as `type` when that is a numeric type; nullopt when the type
// is not numeric; an error text when the number does not fit.
std::optional<Scalar> numberAs(double d, BuiltinType type, bool& fits) {
    fits = true;
    // 2^63 and 2^64 are exact doubles; the largest 64-bit integers are not.
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    auto whole = [&](double lo, double hi) {
        fits = wholeWithin(d, lo, hi);
        return fits;
    };
    switch (type) {
        case BuiltinType::SByte:
            if (whole(-128, 127)) return makeScalar<BuiltinType::SByte>(static_cast<std::int8_t>(d));
            return Scalar{};
        case BuiltinType::Byte:
            if (whole(0, 255)) return makeScalar<BuiltinType::Byte>(static_cast<std::uint8_t>(d));
            return Scalar{};
        case BuiltinType::Int16:
            if (whole(-32768, 32767)) return makeScalar<BuiltinType::Int16>(static_cast<std::int16_t>(d));
            return Scalar{};
        case BuiltinType::UInt16:
            if (whole(0, 65535)) return makeScalar<BuiltinType::UInt16>(static_cast<std::uint16_t>(d));
            return Scalar{};
        case BuiltinType::Int32:
            if (whole(-2147483648.0, 2147483647.0)) return makeScalar<BuiltinType::Int32>(static_cast<std::int32_t>(d));
            return Scalar{};
        case BuiltinType::UInt32:
            if (whole(0, 4294967295.0)) return makeScalar<BuiltinType::UInt32>(static_cast<std::uint32_t>(d));
            return Scalar{};
        case BuiltinType::Int64:
            if (std::isfinite(d) && std::trunc(d) == d && d >= -kTwo63 && d < kTwo63)
                return makeScalar<BuiltinType::Int64>(static_cast<std::int64_t>(d));
            fits = false;
            return Scalar{};
        case BuiltinType::UInt64:
            if (std::isfinite(d) && std::trunc(d) == d && d >= 0 && d < kTwo64) return makeScalar<BuiltinType::UInt64>(static_cast<std::uint64_t>(d));
            fits = false;
            return Scalar{};
        case BuiltinType::Float: {
            const float f = static_cast<float>(d);
            fits = !(std::isinf(f) && std::isfinite(d));
            return makeScalar<BuiltinType::Float>(f);
        }
        case BuiltinType::Double: return makeScalar<BuiltinType::Double>(d);
        default: return std::nullopt;
    }
}

}  // namespace

ReadResult readValue(const Variant& v) {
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
        out = scalarVariant<BuiltinType::String>(UaString{gofmt::formatValueV(value)});
    }
    return {};
}

std::optional<BuiltinType> learnedType(const DataValue& dataType, const DataValue& value) {
    if (dataType.status.value_or(kGood) == kGood && dataType.value && !dataType.value->isArray &&
        dataType.value->type == BuiltinType::NodeId) {
        if (auto* id = first<BuiltinType::NodeId>(*dataType.value)) {
            // DataType ids 1..25 in namespace 0 are the built-in types, except
            // 24, which is BaseDataType: any type, told by the value.
            if (id->ns == 0 && id->kind == NodeId::Kind::Numeric && id->numeric >= 1 && id->numeric <= 25 &&
                id->numeric != 24) {
                return static_cast<BuiltinType>(id->numeric);
            }
        }
    }
    if ((value.status.value_or(kGood) & 0x80000000u) == 0 && value.value && !value.value->isArray &&
        !value.value->empty()) {
        return value.value->type;
    }
    return std::nullopt;
}

std::string builtinTypeName(BuiltinType t) {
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
