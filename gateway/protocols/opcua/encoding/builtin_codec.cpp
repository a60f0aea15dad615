// Fixed-size types, the string types, QualifiedName, LocalizedText,
// ExtensionObject and DiagnosticInfo. NodeIds are in node_id_codec.cpp,
// Variant and DataValue in variant_codec.cpp.
#include "protocols/opcua/encoding/builtin_codec.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "protocols/opcua/encoding/codec_internal.h"

namespace tarnel::opcua {

namespace detail {

// Builds the error for bytes that do not form a value. Short or overlong input fails earlier, in
// Reader, and that error is passed up unchanged.
Error decodingError(std::string_view what) { return Error::failure(fmt::format("opcua: decoding: {}", what)); }

Error tooDeep() { return decodingError(fmt::format("values nested deeper than {} levels", kMaxNesting)); }

// The byte goes into the text as two hex digits, so a NodeId starting with 0x80 reads "opcua:
// decoding: NodeId encoding byte 0x80 has undefined bits set".
Error unknownBits(std::string_view what, std::uint8_t byte) {
    return decodingError(fmt::format("{} 0x{:02X} has undefined bits set", what, byte));
}

}  // namespace detail

using detail::decodingError;

// The scalar overloads forward to the Writer method of the same width. They are told apart by
// argument type alone, which is what lets encodeArray call encode on its elements without naming
// the type.
void encode(Writer& w, bool v) { w.boolean(v); }
void encode(Writer& w, std::int8_t v) { w.i8(v); }
void encode(Writer& w, std::uint8_t v) { w.u8(v); }
void encode(Writer& w, std::int16_t v) { w.i16(v); }
void encode(Writer& w, std::uint16_t v) { w.u16(v); }
void encode(Writer& w, std::int32_t v) { w.i32(v); }
void encode(Writer& w, std::uint32_t v) { w.u32(v); }
void encode(Writer& w, std::int64_t v) { w.i64(v); }
void encode(Writer& w, std::uint64_t v) { w.u64(v); }
void encode(Writer& w, float v) { w.f32(v); }
void encode(Writer& w, double v) { w.f64(v); }
// The value is an optional, so null and empty stay distinct on the wire: null is the length -1,
// empty the length 0. ByteString and XmlElement below work the same way.
void encode(Writer& w, const UaString& v) { w.string(v.value); }
void encode(Writer& w, const DateTime& v) { w.i64(v.ticks); }
void encode(Writer& w, const ByteString& v) { w.string(v.value); }
void encode(Writer& w, const XmlElement& v) { w.string(v.value); }

// The first three fields are little-endian integers, but data4 is copied in order. So
// 72962B91-FA75-4AE6-8D28-B404DC7DAF63 starts 91 2B 96 72, 75 FA, E6 4A and goes on 8D 28 B4, in
// the order of the text.
void encode(Writer& w, const Guid& v) {
    w.u32(v.data1);
    w.u16(v.data2);
    w.u16(v.data3);
    w.bytes(v.data4);
}

Error decode(Reader& r, bool& v) { return r.boolean(v); }
Error decode(Reader& r, std::int8_t& v) { return r.i8(v); }
Error decode(Reader& r, std::uint8_t& v) { return r.u8(v); }
Error decode(Reader& r, std::int16_t& v) { return r.i16(v); }
Error decode(Reader& r, std::uint16_t& v) { return r.u16(v); }
Error decode(Reader& r, std::int32_t& v) { return r.i32(v); }
Error decode(Reader& r, std::uint32_t& v) { return r.u32(v); }
Error decode(Reader& r, std::int64_t& v) { return r.i64(v); }
Error decode(Reader& r, std::uint64_t& v) { return r.u64(v); }
Error decode(Reader& r, float& v) { return r.f32(v); }
Error decode(Reader& r, double& v) { return r.f64(v); }
Error decode(Reader& r, UaString& v) { return r.string(v.value); }
Error decode(Reader& r, DateTime& v) { return r.i64(v.ticks); }
Error decode(Reader& r, ByteString& v) { return r.string(v.value); }
Error decode(Reader& r, XmlElement& v) { return r.string(v.value); }

// Fields are read straight into v, so a failure part way leaves the earlier ones already
// overwritten. Callers must not use v after an error.
Error decode(Reader& r, Guid& v) {
    std::span<const std::uint8_t> tail;
    if (Error e = r.u32(v.data1)) return e;
    if (Error e = r.u16(v.data2)) return e;
    if (Error e = r.u16(v.data3)) return e;
    // raw gives a view into the reader's own data, so the bytes are copied out into v, which may
    // outlive that buffer. On success the view holds exactly data4.size() bytes, so the copy fits.
    if (Error e = r.raw(v.data4.size(), tail)) return e;
    std::copy(tail.begin(), tail.end(), v.data4.begin());
    return {};
}

void encode(Writer& w, const QualifiedName& v) {
    w.u16(v.ns);
    w.string(v.name.value);
}

Error decode(Reader& r, QualifiedName& v) {
    if (Error e = r.u16(v.ns)) return e;
    return r.string(v.name.value);
}

namespace {
constexpr std::uint8_t kTextLocale = 0x01;
constexpr std::uint8_t kTextText = 0x02;
}  // namespace

void encode(Writer& w, const LocalizedText& v) {
    // The mask follows presence, not content: a locale that is set but empty still gets its bit
    // and is written with length 0. With only the text set the mask is 0x02.
    w.u8(static_cast<std::uint8_t>((v.locale ? kTextLocale : 0) | (v.text ? kTextText : 0)));
    if (v.locale) w.string(*v.locale);
    if (v.text) w.string(*v.text);
}

// A field flagged present but sent as a null string counts as absent.
Error decode(Reader& r, LocalizedText& v) {
    std::uint8_t mask = 0;
    if (Error e = r.u8(mask)) return e;
    // An undefined bit, as in mask 0x04, is refused before v is changed. It could announce a field
    // of unknown layout, and everything read after it would be out of step.
    if (mask & ~(kTextLocale | kTextText)) return detail::unknownBits("LocalizedText encoding mask", mask);
    // Both fields are cleared first, so a reused v keeps nothing from an earlier value when a bit
    // is absent.
    v.locale.reset();
    v.text.reset();
    if (mask & kTextLocale)
        if (Error e = r.string(v.locale)) return e;
    if (mask & kTextText)
        if (Error e = r.string(v.text)) return e;
    return {};
}

// Encoding byte: 0 no body, 1 binary body, 2 XML body; a body is an Int32
// length and the bytes.
void encode(Writer& w, const ExtensionObject& v) {
    // The encoding byte, not the body, decides what is written: with encoding 0 a non-empty body
    // is left out, and with any other value an empty body still gets its length.
    encode(w, v.typeId);
    w.u8(v.encoding);
    if (v.encoding != 0) w.string(std::string_view(v.body));
}

Error decode(Reader& r, ExtensionObject& v) {
    if (Error e = decode(r, v.typeId)) return e;
    if (Error e = r.u8(v.encoding)) return e;
    v.body.clear();
    // With no body there is no length on the wire either, so reading one here would eat the start
    // of the next value.
    if (v.encoding == 0) return {};
    if (v.encoding > 2) return decodingError(fmt::format("unknown ExtensionObject encoding 0x{:02X}", v.encoding));
    std::optional<std::string> body;
    if (Error e = r.string(body)) return e;
    // The body is a plain string, so a null body and an empty one look the same once decoded; only
    // the encoding byte shows that a body was announced.
    if (body) v.body = std::move(*body);
    return {};
}

namespace {
// DiagnosticInfo mask bits; on the wire Locale comes before LocalizedText.
constexpr std::uint8_t kDiagSymbolicId = 0x01;
constexpr std::uint8_t kDiagNamespaceUri = 0x02;
constexpr std::uint8_t kDiagLocalizedText = 0x04;
constexpr std::uint8_t kDiagLocale = 0x08;
constexpr std::uint8_t kDiagAdditionalInfo = 0x10;
constexpr std::uint8_t kDiagInnerStatus = 0x20;
constexpr std::uint8_t kDiagInner = 0x40;
}  // namespace

// The mask must be complete before any field is written, since the decoder uses it to know which
// fields follow. Both passes test the same conditions and have to stay in step.
void encode(Writer& w, const DiagnosticInfo& v) {
    std::uint8_t mask = 0;
    if (v.symbolicId) mask |= kDiagSymbolicId;
    if (v.namespaceUri) mask |= kDiagNamespaceUri;
    if (v.localizedText) mask |= kDiagLocalizedText;
    if (v.locale) mask |= kDiagLocale;
    if (v.additionalInfo) mask |= kDiagAdditionalInfo;
    if (v.innerStatusCode) mask |= kDiagInnerStatus;
    if (v.inner) mask |= kDiagInner;
    w.u8(mask);
    if (v.symbolicId) w.i32(*v.symbolicId);
    if (v.namespaceUri) w.i32(*v.namespaceUri);
    // Fields follow in the order of the wire, not of the bits. With locale 1 and localizedText 2
    // the mask is 0x0C, then comes 1, then 2; the decoder reads them in the same order, and
    // swapping them on one side would exchange the two values silently.
    if (v.locale) w.i32(*v.locale);
    if (v.localizedText) w.i32(*v.localizedText);
    if (v.additionalInfo) w.string(*v.additionalInfo);
    if (v.innerStatusCode) w.u32(*v.innerStatusCode);
    if (v.inner) encode(w, *v.inner);
}

namespace {
// Reads into a plain integer first, so the optional stays as it was unless the whole value
// arrived.
Error optionalI32(Reader& r, std::optional<std::int32_t>& out) {
    std::int32_t v = 0;
    if (Error e = r.i32(v)) return e;
    out = v;
    return {};
}
}  // namespace

Error detail::decodeDiagnosticInfo(Reader& r, DiagnosticInfo& v, int depth) {
    // The outermost value has depth 0, so up to 100 inner ones are accepted and the next is
    // refused. Checking before anything is read bounds the recursion, and with it the stack,
    // however many inner bits the input sets.
    if (depth > kMaxNesting) return tooDeep();
    v = DiagnosticInfo{};
    std::uint8_t mask = 0;
    if (Error e = r.u8(mask)) return e;
    // 0x80 is the one bit without a constant above; the other seven each name a field.
    if (mask & 0x80) return unknownBits("DiagnosticInfo encoding mask", mask);
    if (mask & kDiagSymbolicId)
        if (Error e = optionalI32(r, v.symbolicId)) return e;
    if (mask & kDiagNamespaceUri)
        if (Error e = optionalI32(r, v.namespaceUri)) return e;
    if (mask & kDiagLocale)
        if (Error e = optionalI32(r, v.locale)) return e;
    if (mask & kDiagLocalizedText)
        if (Error e = optionalI32(r, v.localizedText)) return e;
    if (mask & kDiagAdditionalInfo)
        if (Error e = r.string(v.additionalInfo)) return e;
    if (mask & kDiagInnerStatus) {
        StatusCode code = 0;
        if (Error e = r.u32(code)) return e;
        v.innerStatusCode = code;
    }
    if (mask & kDiagInner) {
        auto inner = std::make_shared<DiagnosticInfo>();
        // The inner value is attached only after it has decoded completely, so a failure never
        // leaves a half-read one in v.
        if (Error e = decodeDiagnosticInfo(r, *inner, depth + 1)) return e;
        v.inner = std::move(inner);
    }
    return {};
}

Error decode(Reader& r, DiagnosticInfo& v) { return detail::decodeDiagnosticInfo(r, v, 0); }

}  // namespace tarnel::opcua
