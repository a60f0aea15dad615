// The OPC UA built-in types as plain values: what the binary encoding reads
// and writes, and what the driver maps to JSON. Arrays and the two types
// that contain each other (Variant in DataValue, DataValue and Variant in
// Variant) hold their nested values through boxes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarnel::opcua {

// Built-in type ids as the encoding numbers them.
enum class BuiltinType : std::uint8_t {
    Null = 0,
    Boolean = 1,
    SByte = 2,
    Byte = 3,
    Int16 = 4,
    UInt16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Int64 = 8,
    UInt64 = 9,
    Float = 10,
    Double = 11,
    String = 12,
    DateTime = 13,
    Guid = 14,
    ByteString = 15,
    XmlElement = 16,
    NodeId = 17,
    ExpandedNodeId = 18,
    StatusCode = 19,
    QualifiedName = 20,
    LocalizedText = 21,
    ExtensionObject = 22,
    DataValue = 23,
    Variant = 24,
    DiagnosticInfo = 25,
};

using StatusCode = std::uint32_t;
inline constexpr StatusCode kGood = 0;

// 100-ns intervals since 1601-01-01 UTC, as on the wire.
struct DateTime {
    std::int64_t ticks = 0;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    friend bool operator==(const Guid&, const Guid&) = default;
};

// A String or ByteString that may be null (length -1 on the wire), kept
// apart from the empty one.
struct UaString {
    std::optional<std::string> value;
    friend bool operator==(const UaString&, const UaString&) = default;
};
struct ByteString {
    std::optional<std::string> value;  // raw bytes
    friend bool operator==(const ByteString&, const ByteString&) = default;
};
struct XmlElement {
    std::optional<std::string> value;
    friend bool operator==(const XmlElement&, const XmlElement&) = default;
};

struct NodeId {
    enum class Kind : std::uint8_t { Numeric, String, Guid, Opaque };
    std::uint16_t ns = 0;
    Kind kind = Kind::Numeric;
    std::uint32_t numeric = 0;  // Kind::Numeric
    std::string text;           // Kind::String (UTF-8) or Kind::Opaque (raw bytes)
    opcua::Guid guid;           // Kind::Guid
    friend bool operator==(const NodeId&, const NodeId&) = default;

    static NodeId numericId(std::uint32_t id, std::uint16_t ns = 0) {
        NodeId n;
        n.ns = ns;
        n.numeric = id;
        return n;
    }
};

struct ExpandedNodeId {
    NodeId node;
    std::optional<std::string> namespaceUri;
    std::uint32_t serverIndex = 0;
    friend bool operator==(const ExpandedNodeId&, const ExpandedNodeId&) = default;
};

struct QualifiedName {
    std::uint16_t ns = 0;
    UaString name;
    friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

struct LocalizedText {
    std::optional<std::string> locale;
    std::optional<std::string> text;
    friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

// A structure we do not decode: its type id, its encoding (0 none, 1
// binary, 2 XML) and its body as received.
struct ExtensionObject {
    NodeId typeId;
    std::uint8_t encoding = 0;
    std::string body;
    friend bool operator==(const ExtensionObject&, const ExtensionObject&) = default;
};

struct DiagnosticInfo {
    std::optional<std::int32_t> symbolicId;
    std::optional<std::int32_t> namespaceUri;
    std::optional<std::int32_t> localizedText;
    std::optional<std::int32_t> locale;
    std::optional<std::string> additionalInfo;
    std::optional<StatusCode> innerStatusCode;
    std::shared_ptr<const DiagnosticInfo> inner;  // empty: none
    friend bool operator==(const DiagnosticInfo& a, const DiagnosticInfo& b) {
        return a.symbolicId == b.symbolicId && a.namespaceUri == b.namespaceUri &&
               a.localizedText == b.localizedText && a.locale == b.locale &&
               a.additionalInfo == b.additionalInfo && a.innerStatusCode == b.innerStatusCode &&
               (a.inner == b.inner || (a.inner && b.inner && *a.inner == *b.inner));
    }
};

struct Variant;
struct DataValue;

// One element of a Variant: a scalar of any built-in type. DataValue and
// Variant elements are boxed (a Variant holds a Variant only inside an
// array).
using Scalar = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t,
                            std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double, UaString,
                            DateTime, Guid, ByteString, XmlElement, NodeId, ExpandedNodeId, StatusCode,
                            QualifiedName, LocalizedText, ExtensionObject, std::shared_ptr<const DataValue>,
                            std::shared_ptr<const Variant>, DiagnosticInfo>;

// StatusCode shares its C++ type with UInt32, so a Variant says its type
// explicitly rather than by the alternative it holds.
struct Variant {
    BuiltinType type = BuiltinType::Null;
    bool isArray = false;
    std::vector<Scalar> values;               // one element for a scalar; none for Null
    std::vector<std::int32_t> dimensions;     // only for multi-dimensional arrays
    bool arrayIsNull = false;                 // an array of length -1

    bool empty() const { return type == BuiltinType::Null; }
    friend bool operator==(const Variant&, const Variant&);
};

struct DataValue {
    std::optional<Variant> value;
    std::optional<StatusCode> status;
    std::optional<DateTime> sourceTimestamp;
    std::optional<std::uint16_t> sourcePicoseconds;
    std::optional<DateTime> serverTimestamp;
    std::optional<std::uint16_t> serverPicoseconds;
    friend bool operator==(const DataValue&, const DataValue&);
};

// The alternative of Scalar for built-in type T: its index is T's id, so
// UInt32 and StatusCode, both std::uint32_t, stay apart by index.
template <BuiltinType T>
using ScalarOf = std::variant_alternative_t<static_cast<std::size_t>(T), Scalar>;

template <BuiltinType T>
Scalar makeScalar(ScalarOf<T> v) {
    return Scalar(std::in_place_index<static_cast<std::size_t>(T)>, std::move(v));
}

// The element as built-in type T, or null when it holds another.
template <BuiltinType T>
const ScalarOf<T>* scalarIf(const Scalar& s) {
    return std::get_if<static_cast<std::size_t>(T)>(&s);
}

// A scalar Variant of built-in type T.
template <BuiltinType T>
Variant scalarVariant(ScalarOf<T> v) {
    Variant out;
    out.type = T;
    out.values.push_back(makeScalar<T>(std::move(v)));
    return out;
}

}  // namespace tarnel::opcua
