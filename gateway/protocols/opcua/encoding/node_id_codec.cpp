// NodeId and ExpandedNodeId. The encoding byte's low six bits pick the
// form: 0 two-byte (namespace 0, id up to 255), 1 four-byte (namespace up
// to 255, id up to 65535), 2 numeric, 3 string, 4 GUID, 5 opaque. An
// ExpandedNodeId adds 0x80 when a namespace URI follows the identifier and
// 0x40 when a server index follows that.
#include <fmt/format.h>

#include "protocols/opcua/encoding/builtin_codec.h"
#include "protocols/opcua/encoding/codec_internal.h"

namespace tarnel::opcua {

namespace {

constexpr std::uint8_t kTwoByte = 0x00;
constexpr std::uint8_t kFourByte = 0x01;
constexpr std::uint8_t kNumeric = 0x02;
constexpr std::uint8_t kString = 0x03;
constexpr std::uint8_t kGuid = 0x04;
constexpr std::uint8_t kOpaque = 0x05;
// The form fills the low six bits and the two flags the top two, so they can be combined with OR
// and split again with this mask.
constexpr std::uint8_t kFormBits = 0x3F;
constexpr std::uint8_t kServerIndexFlag = 0x40;
constexpr std::uint8_t kNamespaceUriFlag = 0x80;

// Writes the encoding byte, with the caller's flags merged in, and then the namespace and
// identifier. The flags are 0 for a plain NodeId; the fields they announce are the caller's to
// write afterwards.
void encodeWithFlags(Writer& w, const NodeId& v, std::uint8_t flags) {
    switch (v.kind) {
        case NodeId::Kind::Numeric:
            // The smallest form that holds both numbers wins. i=85 becomes 00 55; i=300 is too
            // large for one byte and becomes 01 00 2C 01; ns=300;i=5 needs the full form, 02 2C 01
            // 05 00 00 00, because the four-byte form has only one byte for the namespace.
            if (v.ns == 0 && v.numeric <= 0xFF) {
                w.u8(kTwoByte | flags);
                w.u8(static_cast<std::uint8_t>(v.numeric));
            } else if (v.ns <= 0xFF && v.numeric <= 0xFFFF) {
                w.u8(kFourByte | flags);
                w.u8(static_cast<std::uint8_t>(v.ns));
                w.u16(static_cast<std::uint16_t>(v.numeric));
            } else {
                w.u8(kNumeric | flags);
                w.u16(v.ns);
                w.u32(v.numeric);
            }
            return;
        case NodeId::Kind::String:
            w.u8(kString | flags);
            w.u16(v.ns);
            w.string(v.text);
            return;
        case NodeId::Kind::Guid:
            w.u8(kGuid | flags);
            w.u16(v.ns);
            encode(w, v.guid);
            return;
        case NodeId::Kind::Opaque:
            w.u8(kOpaque | flags);
            w.u16(v.ns);
            w.string(v.text);
            return;
    }
}

Error decodeText(Reader& r, std::string& out) {
    std::optional<std::string> s;
    if (Error e = r.string(s)) return e;
    // Identifier text has no null state, so null and empty both end up as the empty string.
    out = s ? std::move(*s) : std::string();
    return {};
}

// The identifier after an encoding byte whose flags the caller has taken.
Error decodeForm(Reader& r, std::uint8_t form, NodeId& v) {
    // Starting from a fresh NodeId clears what v held before. The numeric cases also depend on it:
    // they set no kind and, in the two-byte form, no namespace.
    v = NodeId{};
    switch (form) {
        case kTwoByte: {
            std::uint8_t id = 0;
            if (Error e = r.u8(id)) return e;
            v.numeric = id;
            return {};
        }
        case kFourByte: {
            std::uint8_t ns = 0;
            std::uint16_t id = 0;
            if (Error e = r.u8(ns)) return e;
            if (Error e = r.u16(id)) return e;
            v.ns = ns;
            v.numeric = id;
            return {};
        }
        // Small numbers are accepted in this form too, so i=85 decodes to the same NodeId from any
        // of the three numeric forms, though encode would write it in two bytes.
        case kNumeric:
            if (Error e = r.u16(v.ns)) return e;
            return r.u32(v.numeric);
        case kString:
            v.kind = NodeId::Kind::String;
            if (Error e = r.u16(v.ns)) return e;
            return decodeText(r, v.text);
        case kGuid:
            v.kind = NodeId::Kind::Guid;
            if (Error e = r.u16(v.ns)) return e;
            return decode(r, v.guid);
        case kOpaque:
            v.kind = NodeId::Kind::Opaque;
            if (Error e = r.u16(v.ns)) return e;
            return decodeText(r, v.text);
        // Reached for forms 6 to 0x3F. Their length is unknown, so nothing after them could be
        // read.
        default:
            return detail::decodingError(fmt::format("unknown NodeId encoding 0x{:02X}", form));
    }
}

}  // namespace

void encode(Writer& w, const NodeId& v) { encodeWithFlags(w, v, 0); }

Error decode(Reader& r, NodeId& v) {
    std::uint8_t b = 0;
    if (Error e = r.u8(b)) return e;
    // The two flag bits have a meaning only in an ExpandedNodeId. Past this check b is at most
    // 0x3F and can serve as the form unmasked.
    if (b & ~kFormBits) return detail::unknownBits("NodeId encoding byte", b);
    return decodeForm(r, b, v);
}

void encode(Writer& w, const ExpandedNodeId& v) {
    std::uint8_t flags = 0;
    if (v.namespaceUri) flags |= kNamespaceUriFlag;
    // Server index 0 stands for none, so it is never written and needs no separate presence field.
    if (v.serverIndex != 0) flags |= kServerIndexFlag;
    // The flags go out in the first byte, ahead of the identifier, while the fields they announce
    // come after it, URI first. For i=85 with both set the bytes are C0 55, the URI string, then
    // the index as a UInt32.
    encodeWithFlags(w, v.node, flags);
    if (v.namespaceUri) w.string(*v.namespaceUri);
    if (v.serverIndex != 0) w.u32(v.serverIndex);
}

// A namespace URI flagged but sent null counts as absent.
Error decode(Reader& r, ExpandedNodeId& v) {
    std::uint8_t b = 0;
    if (Error e = r.u8(b)) return e;
    if (Error e = decodeForm(r, b & kFormBits, v.node)) return e;
    // Defaults for the fields whose flags are clear, so a reused v does not keep an old URI or
    // index.
    v.namespaceUri.reset();
    v.serverIndex = 0;
    if (b & kNamespaceUriFlag)
        if (Error e = r.string(v.namespaceUri)) return e;
    if (b & kServerIndexFlag) return r.u32(v.serverIndex);
    return {};
}

}  // namespace tarnel::opcua
