// The binary encoding of every built-in type of types.h: encode appends a
// value, decode reads one (a Variant only inside a DataValue or another
// Variant) and fails with an "opcua: decoding: ..." error on
// bytes that do not form one. Decoding is bounded: no length is trusted
// beyond the bytes that remain, and values nest at most kMaxNesting deep.
//
// Encoders write canonical forms: a numeric NodeId in the smallest of its
// three encodings, optional fields only when set. An element of a Variant
// that does not hold the alternative of the Variant's type is written as
// that type's default value, so the output always decodes.
#pragma once

#include <cstdint>
#include <vector>

#include "protocols/opcua/encoding/binary.h"
#include "protocols/opcua/encoding/types.h"

namespace tarnel::opcua {

// Variants in arrays of Variants, Variants in DataValues and inner
// DiagnosticInfos count one level each.
inline constexpr int kMaxNesting = 100;

void encode(Writer& w, bool v);
void encode(Writer& w, std::int8_t v);
void encode(Writer& w, std::uint8_t v);
void encode(Writer& w, std::int16_t v);
void encode(Writer& w, std::uint16_t v);
void encode(Writer& w, std::int32_t v);
void encode(Writer& w, std::uint32_t v);  // also StatusCode
void encode(Writer& w, std::int64_t v);
void encode(Writer& w, std::uint64_t v);
void encode(Writer& w, float v);
void encode(Writer& w, double v);
void encode(Writer& w, const UaString& v);
void encode(Writer& w, const DateTime& v);
void encode(Writer& w, const Guid& v);
void encode(Writer& w, const ByteString& v);
void encode(Writer& w, const XmlElement& v);
void encode(Writer& w, const NodeId& v);
void encode(Writer& w, const ExpandedNodeId& v);
void encode(Writer& w, const QualifiedName& v);
void encode(Writer& w, const LocalizedText& v);
void encode(Writer& w, const ExtensionObject& v);
void encode(Writer& w, const DataValue& v);
void encode(Writer& w, const Variant& v);
void encode(Writer& w, const DiagnosticInfo& v);

Error decode(Reader& r, bool& v);
Error decode(Reader& r, std::int8_t& v);
Error decode(Reader& r, std::uint8_t& v);
Error decode(Reader& r, std::int16_t& v);
Error decode(Reader& r, std::uint16_t& v);
Error decode(Reader& r, std::int32_t& v);
Error decode(Reader& r, std::uint32_t& v);
Error decode(Reader& r, std::int64_t& v);
Error decode(Reader& r, std::uint64_t& v);
Error decode(Reader& r, float& v);
Error decode(Reader& r, double& v);
Error decode(Reader& r, UaString& v);
Error decode(Reader& r, DateTime& v);
Error decode(Reader& r, Guid& v);
Error decode(Reader& r, ByteString& v);
Error decode(Reader& r, XmlElement& v);
// A String or ByteString identifier that arrives null becomes empty.
Error decode(Reader& r, NodeId& v);
Error decode(Reader& r, ExpandedNodeId& v);
Error decode(Reader& r, QualifiedName& v);
Error decode(Reader& r, LocalizedText& v);
Error decode(Reader& r, ExtensionObject& v);
// Variants are read inside DataValues (and other Variants): their type ids
// 26 to 31 are reserved for future types, and such values are kept as
// ByteStrings under the type id received.
Error decode(Reader& r, DataValue& v);
Error decode(Reader& r, DiagnosticInfo& v);

// Arrays of structure fields: an Int32 count then the elements. A null
// array (-1) decodes as an empty vector.
template <typename T>
void encodeArray(Writer& w, const std::vector<T>& values) {
    w.i32(static_cast<std::int32_t>(values.size()));
    for (const auto& v : values) encode(w, v);
}

template <typename T>
Error decodeArray(Reader& r, std::vector<T>& out) {
    out.clear();
    std::int32_t n = 0;
    if (Error e = r.arrayLength(n)) return e;
    if (n <= 0) return {};
    out.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        T v{};
        if (Error e = decode(r, v)) return e;
        out.push_back(std::move(v));
    }
    return {};
}

}  // namespace tarnel::opcua
