// Every built-in type against bytes written out by hand from the encoding
// rules: each value encodes to its bytes and its bytes decode back to it.
// Then the bytes a decoder must refuse, with the reason it gives.
#include <gtest/gtest.h>

#include <string>

#include "hex.h"
#include "testkit/variant_decode.h"
#include "variants.h"
#include "protocols/opcua/encoding/builtin_codec.h"

namespace tarnel::opcua {
namespace {

using testing::hex;
using testing::hexText;
using testing::array;
using testing::scalar;
using testing::stringId;

// Runs the encode and decode overloads of the built-in types over plain byte vectors, with
// expected bytes spelled as hex text. For ordinary cases expectCodec checks a value in both
// directions by way of encodedHex and decodeAll, and expectRefused compares the complete error
// text of a failed decode. Forms that do not encode back to the bytes they came from call
// decodeAll directly. The last tests build deeply nested input to reach the nesting limit and
// compare Variants whose contents sit behind shared pointers.
template <typename T>
std::string encodedHex(const T& v) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    encode(w, v);
    return hexText(out);
}

// Decodes all of `bytes` into `out`; bytes left over are a failure too.
template <typename T>
Error decodeAll(std::string_view bytes, T& out) {
    const auto b = hex(bytes);
    Reader r(b);
    // A decode error wins over the leftover check, so a refusal keeps its own reason. "01 00" read
    // as a Boolean uses one byte and then fails with "1 bytes left over".
    if (Error e = decode(r, out)) return e;
    if (r.remaining() != 0) return Error::failure(std::to_string(r.remaining()) + " bytes left over");
    return {};
}

// The expected text passes through hex and hexText first, so its spacing and letter case do not
// matter. T needs a default constructor and operator==. The ASSERT returns from this helper only,
// so after a failed row the calling test still goes on to the next one.
template <typename T>
void expectCodec(const T& value, std::string_view bytes, const std::string& label) {
    EXPECT_EQ(encodedHex(value), hexText(hex(bytes))) << label;
    T back{};
    Error e = decodeAll(bytes, back);
    ASSERT_FALSE(e) << label << ": " << e.text();
    EXPECT_TRUE(back == value) << label;
}

// T cannot be deduced from the arguments, so callers name it. The whole message must match, which
// also catches input refused for a different reason than the one meant.
template <typename T>
void expectRefused(std::string_view bytes, const std::string& error, const std::string& label) {
    T out{};
    EXPECT_EQ(decodeAll(bytes, out).text(), error) << label;
}

// The first three fields are stored low byte first and the last eight bytes keep their order:
// 0x72962B91 becomes 91 2B 96 72 and 0xFA75 becomes 75 FA, but 8D 28 stays 8D 28.
const Guid kGuid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
const char* const kGuidBytes = "91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63";
const std::string kEnd = "opcua: decoding: unexpected end of data";

TEST(Codec, FixedSizeAndStringTypes) {
    expectCodec(true, "01", "Boolean");
    expectCodec(std::int8_t{-128}, "80", "SByte");
    expectCodec(std::uint16_t{0xABCD}, "CD AB", "UInt16");
    expectCodec(std::int32_t{-5}, "FB FF FF FF", "Int32");
    expectCodec(std::uint64_t{~0ull}, "FF FF FF FF FF FF FF FF", "UInt64");
    expectCodec(1.5, "00 00 00 00 00 00 F8 3F", "Double");
    expectCodec(DateTime{0x01D0000000000001}, "01 00 00 00 00 00 D0 01", "DateTime");
    expectCodec(kGuid, kGuidBytes, "Guid");
    expectCodec(UaString{"Hi"}, "02 00 00 00 48 69", "String");
    // An empty String and a null one must stay distinct: empty is length 0, null is length -1,
    // written FF FF FF FF with nothing after it.
    expectCodec(UaString{""}, "00 00 00 00", "empty String");
    expectCodec(UaString{}, "FF FF FF FF", "null String");
    // The explicit length 2 is needed because the first byte is zero; built from the bare literal,
    // the string would end there and be empty.
    expectCodec(ByteString{std::string("\x00\xFF", 2)}, "02 00 00 00 00 FF", "ByteString");
    expectCodec(XmlElement{"<a/>"}, "04 00 00 00 3C 61 2F 3E", "XmlElement");
    expectCodec(QualifiedName{2, UaString{"Q"}}, "02 00 01 00 00 00 51", "QualifiedName");
    expectCodec(QualifiedName{0, UaString{}}, "00 00 FF FF FF FF", "QualifiedName null name");
}

// The encoder has to pick the shortest numeric form that fits both numbers. Two bytes need
// namespace 0 and an id up to 255, four bytes a namespace up to 255 and an id up to 65535; beyond
// that it takes seven. The rows sit on both sides of these limits.
TEST(Codec, NodeIdForms) {
    NodeId opaque;
    opaque.ns = 2;
    opaque.kind = NodeId::Kind::Opaque;
    opaque.text = std::string("\xDE\xAD", 2);
    NodeId guid;
    guid.ns = 4;
    guid.kind = NodeId::Kind::Guid;
    guid.guid = kGuid;
    // numericId takes the id first, while the bytes have the namespace first. For numericId(1025,
    // 5) the form byte 01 is followed by namespace 05, then 1025 = 0x0401 as 01 04.
    const struct {
        NodeId id;
        std::string bytes;
        const char* label;
    } cases[] = {
        {NodeId::numericId(5), "00 05", "two-byte"},
        {NodeId::numericId(255), "00 FF", "two-byte, largest"},
        {NodeId::numericId(256), "01 00 00 01", "four-byte, namespace 0"},
        {NodeId::numericId(1025, 5), "01 05 01 04", "four-byte"},
        {NodeId::numericId(5, 255), "01 FF 05 00", "four-byte, largest namespace"},
        {NodeId::numericId(65536), "02 00 00 00 00 01 00", "numeric, id beyond 16 bits"},
        {NodeId::numericId(7, 300), "02 2C 01 07 00 00 00", "numeric, namespace beyond 8 bits"},
        {NodeId::numericId(0xFFFFFFFF, 65535), "02 FF FF FF FF FF FF", "numeric, largest"},
        {stringId(1, "Hot\xE6\xB0\xB4"), "03 01 00 06 00 00 00 48 6F 74 E6 B0 B4", "string"},
        {stringId(0, ""), "03 00 00 00 00 00 00", "empty string"},
        {guid, std::string("04 04 00 ") + kGuidBytes, "guid"},
        {opaque, "05 02 00 02 00 00 00 DE AD", "opaque"},
    };
    for (const auto& c : cases) expectCodec(c.id, c.bytes, c.label);
}

// The decoder accepts a longer form than the encoder would choose. These rows cannot use
// expectCodec, since 01 00 05 00 would be written back as 00 05. A null string identifier becomes
// empty text, so null and empty are not told apart here.
TEST(Codec, NodeIdLongerFormsDecodeToTheSameValue) {
    const struct {
        const char* bytes;
        NodeId id;
    } cases[] = {
        {"02 00 00 05 00 00 00", NodeId::numericId(5)},
        {"01 00 05 00", NodeId::numericId(5)},
        {"03 03 00 FF FF FF FF", stringId(3, "")},  // a null string identifier
    };
    for (const auto& c : cases) {
        NodeId n;
        ASSERT_FALSE(decodeAll(c.bytes, n)) << c.bytes;
        EXPECT_EQ(n, c.id) << c.bytes;
    }
}

// The flags are added to the form byte of the inner NodeId: 0x80 for a namespace URI, 0x40 for a
// server index. Both on a string id give 0x80 + 0x40 + 0x03 = C3. The URI follows the identifier
// and the server index comes last. Server index 0 sets no flag.
TEST(Codec, ExpandedNodeIdFlags) {
    const struct {
        ExpandedNodeId id;
        const char* bytes;
        const char* label;
    } cases[] = {
        {{NodeId::numericId(85), std::nullopt, 0}, "00 55", "plain"},
        {{NodeId::numericId(5), "urn:a", 0}, "80 05 05 00 00 00 75 72 6E 3A 61", "namespace URI"},
        {{NodeId::numericId(5), std::nullopt, 2}, "40 05 02 00 00 00", "server index"},
        {{stringId(0, "x"), "u", 1}, "C3 00 00 01 00 00 00 78 01 00 00 00 75 01 00 00 00", "both, string id"},
    };
    for (const auto& c : cases) expectCodec(c.id, c.bytes, c.label);
}

TEST(Codec, LocalizedTextFields) {
    expectCodec(LocalizedText{"en", "Hi"}, "03 02 00 00 00 65 6E 02 00 00 00 48 69", "both");
    expectCodec(LocalizedText{std::nullopt, "Hi"}, "02 02 00 00 00 48 69", "text only");
    expectCodec(LocalizedText{"de", std::nullopt}, "01 02 00 00 00 64 65", "locale only");
    expectCodec(LocalizedText{}, "00", "neither");
}

// After the type id comes one byte for the body encoding, then a length and the body. Encoding 0
// ends the object right there, without a length, which is why the last case stops at 00.
TEST(Codec, ExtensionObjectBodies) {
    expectCodec(ExtensionObject{NodeId::numericId(5), 1, std::string("\x01\x02", 2)}, "00 05 01 02 00 00 00 01 02",
                "binary body");
    expectCodec(ExtensionObject{NodeId::numericId(5), 2, "<x/>"}, "00 05 02 04 00 00 00 3C 78 2F 3E", "XML body");
    expectCodec(ExtensionObject{NodeId::numericId(300), 0, ""}, "01 00 2C 01 00", "no body");
}

TEST(Codec, DiagnosticInfoFieldOrder) {
    // Locale (mask 0x08) is written before LocalizedText (mask 0x04).
    DiagnosticInfo inner;
    inner.symbolicId = 9;
    DiagnosticInfo all;
    // The four integer fields get different numbers, so two of them swapped on the wire would show
    // in the bytes. Seven fields set the seven low mask bits, together 7F.
    all.symbolicId = 1;
    all.namespaceUri = 2;
    all.localizedText = 3;
    all.locale = 4;
    all.additionalInfo = "x";
    all.innerStatusCode = 0x80000000;
    // The decoder builds its own inner object, so the round trip passes only if equality looks at
    // what the pointer refers to, not at the pointer.
    all.inner = std::make_shared<DiagnosticInfo>(inner);
    expectCodec(all,
                "7F 01 00 00 00 02 00 00 00 04 00 00 00 03 00 00 00 01 00 00 00 78 00 00 00 80 "
                "01 09 00 00 00",
                "every field");
    expectCodec(DiagnosticInfo{}, "00", "empty");
    DiagnosticInfo localeOnly;
    localeOnly.locale = 7;
    expectCodec(localeOnly, "08 07 00 00 00", "locale only");
}

// Mask bits and fields are ordered differently: the source picoseconds come right after the source
// timestamp and ahead of the server timestamp, though their bit 0x10 is higher than the server
// timestamp's 0x08.
TEST(Codec, DataValueFields) {
    DataValue valueAndStatus;
    valueAndStatus.value = scalar<BuiltinType::Int32>(std::int32_t{5});
    valueAndStatus.status = 0x80340000;
    DataValue all;
    all.value = scalar<BuiltinType::Boolean>(true);
    // Presence decides whether the status is written, not its value. Set to 0 it takes four zero
    // bytes; left unset, as in DataValue{}, it takes none.
    all.status = 0;
    all.sourceTimestamp = DateTime{1};
    all.sourcePicoseconds = 2;
    all.serverTimestamp = DateTime{3};
    all.serverPicoseconds = 4;
    DataValue serverOnly;
    serverOnly.serverTimestamp = DateTime{-1};
    DataValue nullValue;
    nullValue.value = Variant{};
    const struct {
        DataValue v;
        const char* bytes;
        const char* label;
    } cases[] = {
        {DataValue{}, "00", "empty"},
        {valueAndStatus, "03 06 05 00 00 00 00 00 34 80", "value and status"},
        {all,
         "3F 01 01 00 00 00 00 01 00 00 00 00 00 00 00 02 00 03 00 00 00 00 00 00 00 04 00",
         "every field: source picoseconds before the server timestamp"},
        {serverOnly, "08 FF FF FF FF FF FF FF FF", "server timestamp only"},
        {nullValue, "01 00", "a value that is a null Variant"},
    };
    for (const auto& c : cases) expectCodec(c.v, c.bytes, c.label);
}

TEST(Codec, VariantScalars) {
    DataValue dv;
    dv.value = scalar<BuiltinType::Int32>(std::int32_t{5});
    // The first byte is the type number, the rest is what the type encodes to by itself. Type 24,
    // a Variant, has no row because it is refused as a scalar; RefusedBytes covers it.
    const struct {
        Variant v;
        const char* bytes;
        const char* label;
    } cases[] = {
        {Variant{}, "00", "null"},
        {scalar<BuiltinType::Boolean>(true), "01 01", "Boolean"},
        {scalar<BuiltinType::SByte>(std::int8_t{-1}), "02 FF", "SByte"},
        {scalar<BuiltinType::Byte>(std::uint8_t{200}), "03 C8", "Byte"},
        {scalar<BuiltinType::Int16>(std::int16_t{-5}), "04 FB FF", "Int16"},
        {scalar<BuiltinType::UInt16>(std::uint16_t{5}), "05 05 00", "UInt16"},
        {scalar<BuiltinType::Int32>(std::int32_t{-5}), "06 FB FF FF FF", "Int32"},
        {scalar<BuiltinType::UInt32>(std::uint32_t{7}), "07 07 00 00 00", "UInt32"},
        {scalar<BuiltinType::Int64>(std::int64_t{-2}), "08 FE FF FF FF FF FF FF FF", "Int64"},
        {scalar<BuiltinType::UInt64>(std::uint64_t{1} << 63), "09 00 00 00 00 00 00 00 80", "UInt64"},
        {scalar<BuiltinType::Float>(0.1f), "0A CD CC CC 3D", "Float"},
        {scalar<BuiltinType::Double>(1.5), "0B 00 00 00 00 00 00 F8 3F", "Double"},
        {scalar<BuiltinType::String>(UaString{"Hi"}), "0C 02 00 00 00 48 69", "String"},
        {scalar<BuiltinType::String>(UaString{}), "0C FF FF FF FF", "null String"},
        {scalar<BuiltinType::DateTime>(DateTime{1}), "0D 01 00 00 00 00 00 00 00", "DateTime"},
        {scalar<BuiltinType::Guid>(kGuid), "0E 91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63", "Guid"},
        {scalar<BuiltinType::ByteString>(ByteString{"\x01"}), "0F 01 00 00 00 01", "ByteString"},
        {scalar<BuiltinType::XmlElement>(XmlElement{"<a/>"}), "10 04 00 00 00 3C 61 2F 3E", "XmlElement"},
        {scalar<BuiltinType::NodeId>(NodeId::numericId(85)), "11 00 55", "NodeId"},
        {scalar<BuiltinType::ExpandedNodeId>(ExpandedNodeId{NodeId::numericId(1), std::nullopt, 3}),
         "12 40 01 03 00 00 00", "ExpandedNodeId"},
        {scalar<BuiltinType::StatusCode>(StatusCode{0x80340000}), "13 00 00 34 80", "StatusCode"},
        {scalar<BuiltinType::QualifiedName>(QualifiedName{2, UaString{"Q"}}), "14 02 00 01 00 00 00 51",
         "QualifiedName"},
        {scalar<BuiltinType::LocalizedText>(LocalizedText{std::nullopt, "Hi"}), "15 02 02 00 00 00 48 69",
         "LocalizedText"},
        {scalar<BuiltinType::ExtensionObject>(ExtensionObject{NodeId::numericId(5), 1, "\x01"}),
         "16 00 05 01 01 00 00 00 01", "ExtensionObject"},
        {scalar<BuiltinType::DataValue>(std::make_shared<const DataValue>(dv)), "17 01 06 05 00 00 00",
         "DataValue"},
        {scalar<BuiltinType::DiagnosticInfo>(DiagnosticInfo{}), "19 00", "DiagnosticInfo"},
    };
    for (const auto& c : cases) expectCodec(c.v, c.bytes, c.label);
}

// An array adds 0x80 to the type number and dimensions add 0x40, so a Byte matrix starts with 0x80
// + 0x40 + 3 = C3. The dimensions follow the elements as a counted list of their own: for 2x3 the
// count 2, then 2 and 3.
TEST(Codec, VariantArrays) {
    Variant nullArray = array<BuiltinType::Int32>(std::vector<std::int32_t>{});
    nullArray.arrayIsNull = true;
    // Dimensions {0, 3} mean 0 x 3 = 0 elements and are still written, so the shape of an empty
    // matrix survives the round trip.
    const struct {
        Variant v;
        const char* bytes;
        const char* label;
    } cases[] = {
        {array<BuiltinType::Int16>(std::vector<std::int16_t>{1, 2, 3}), "84 03 00 00 00 01 00 02 00 03 00",
         "Int16 array"},
        {nullArray, "86 FF FF FF FF", "null array"},
        {array<BuiltinType::String>(std::vector<UaString>{}), "8C 00 00 00 00", "empty array"},
        {array<BuiltinType::String>(std::vector<UaString>{UaString{"a"}, UaString{}}),
         "8C 02 00 00 00 01 00 00 00 61 FF FF FF FF", "String array with a null element"},
        {array<BuiltinType::Byte>(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}, {2, 3}),
         "C3 06 00 00 00 01 02 03 04 05 06 02 00 00 00 02 00 00 00 03 00 00 00", "2x3 matrix"},
        {array<BuiltinType::Boolean>(std::vector<bool>{}, {0, 3}),
         "C1 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00", "matrix with an empty dimension"},
        {array<BuiltinType::StatusCode>(std::vector<StatusCode>{0, 0x80000000}),
         "93 02 00 00 00 00 00 00 00 00 00 00 80", "StatusCode array"},
        {array<BuiltinType::Variant>(std::vector<std::shared_ptr<const Variant>>{
             std::make_shared<const Variant>(scalar<BuiltinType::Int32>(std::int32_t{1})),
             std::make_shared<const Variant>(scalar<BuiltinType::String>(UaString{"a"})),
             std::make_shared<const Variant>(array<BuiltinType::Byte>(std::vector<std::uint8_t>{9}))}),
         "98 03 00 00 00 06 01 00 00 00 0C 01 00 00 00 61 83 01 00 00 00 09", "array of Variants"},
    };
    for (const auto& c : cases) expectCodec(c.v, c.bytes, c.label);
}

TEST(Codec, ReservedVariantTypesCarryByteStrings) {
    Variant v;
    ASSERT_FALSE(decodeAll("1A 02 00 00 00 AB CD", v));
    EXPECT_EQ(static_cast<int>(v.type), 26);
    ASSERT_EQ(v.values.size(), 1u);
    EXPECT_EQ(std::get<ByteString>(v.values[0]).value, std::string("\xAB\xCD", 2));
    EXPECT_EQ(encodedHex(v), "1A 02 00 00 00 AB CD");

    // 0x9F is the array flag plus 31, and the elements are a null and an empty ByteString. v still
    // holds the previous result, so a count of 2 also shows that decoding replaces old elements.
    ASSERT_FALSE(decodeAll("9F 02 00 00 00 FF FF FF FF 00 00 00 00", v));
    EXPECT_EQ(static_cast<int>(v.type), 31);
    EXPECT_EQ(v.values.size(), 2u);
}

TEST(Codec, VariantElementsOfTheWrongAlternativeEncodeAsTheTypeDefault) {
    Variant v;
    v.type = BuiltinType::Int32;
    // Index 12 selects the String alternative whatever v.type says, so type and content disagree.
    // The type byte 06 promises the reader four bytes, and the encoder keeps that promise by
    // writing a default Int32 instead of the text.
    v.values.emplace_back(std::in_place_index<12>, UaString{"not an int"});
    EXPECT_EQ(encodedHex(v), "06 00 00 00 00");
    Variant empty;
    empty.type = BuiltinType::String;  // a scalar without its element
    EXPECT_EQ(encodedHex(empty), "0C FF FF FF FF");
}

TEST(Codec, ArraysOfStructureFields) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    encodeArray(w, std::vector<std::uint32_t>{1, 0x80340000});
    encodeArray(w, std::vector<NodeId>{NodeId::numericId(85)});
    EXPECT_EQ(hexText(out), "02 00 00 00 01 00 00 00 00 00 34 80 01 00 00 00 00 55");

    Reader r(out);
    std::vector<std::uint32_t> codes;
    std::vector<NodeId> ids;
    ASSERT_FALSE(decodeArray(r, codes));
    ASSERT_FALSE(decodeArray(r, ids));
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{1, 0x80340000}));
    EXPECT_EQ(ids, std::vector<NodeId>{NodeId::numericId(85)});

    const auto nullArray = hex("FF FF FF FF");
    Reader rn(nullArray);
    // Filled beforehand so that the check shows whether a null array clears the output.
    codes = {7};
    ASSERT_FALSE(decodeArray(rn, codes));
    EXPECT_TRUE(codes.empty());

    // The length here is 0x7FFFFFFF with a single byte behind it. It has to be refused by that
    // comparison, not by trying to make room for so many elements.
    const auto huge = hex("FF FF FF 7F 00");
    Reader rh(huge);
    EXPECT_EQ(decodeArray(rh, codes).text(), "opcua: decoding: length 2147483647 exceeds the 1 bytes left");
}

TEST(Codec, RefusedBytes) {
    expectRefused<NodeId>("06 00", "opcua: decoding: unknown NodeId encoding 0x06", "unknown NodeId form");
    // 0x80 and 0x40 are flags of ExpandedNodeId. A plain NodeId has no field to go with them, so
    // the byte is refused rather than the flag ignored.
    expectRefused<NodeId>("80 05", "opcua: decoding: NodeId encoding byte 0x80 has undefined bits set",
                          "expanded flags on a NodeId");
    expectRefused<NodeId>("01 05 01", kEnd, "truncated four-byte NodeId");
    expectRefused<NodeId>("03 00 00 FF FF FF 7F",
                          "opcua: decoding: length 2147483647 exceeds the 0 bytes left", "huge string identifier");
    expectRefused<NodeId>("04 00 00 91 2B 96 72", kEnd, "truncated guid");
    expectRefused<ExpandedNodeId>("3F 00", "opcua: decoding: unknown NodeId encoding 0x3F", "unknown form");
    expectRefused<ExpandedNodeId>("80 05 05 00 00 00 75", "opcua: decoding: length 5 exceeds the 1 bytes left",
                                  "truncated namespace URI");
    expectRefused<ExpandedNodeId>("40 05 02 00", kEnd, "truncated server index");
    expectRefused<LocalizedText>("04", "opcua: decoding: LocalizedText encoding mask 0x04 has undefined bits set",
                                 "unknown LocalizedText bit");
    expectRefused<ExtensionObject>("00 05 03 00 00 00 00", "opcua: decoding: unknown ExtensionObject encoding 0x03",
                                   "unknown body encoding");
    expectRefused<ExtensionObject>("00 05 01 10 00 00 00 01", "opcua: decoding: length 16 exceeds the 1 bytes left",
                                   "body longer than the data");
    expectRefused<DataValue>("40", "opcua: decoding: DataValue encoding mask 0x40 has undefined bits set",
                             "unknown DataValue bit");
    expectRefused<DataValue>("02 00 00", kEnd, "truncated status");
    expectRefused<DiagnosticInfo>("80", "opcua: decoding: DiagnosticInfo encoding mask 0x80 has undefined bits set",
                                  "unknown DiagnosticInfo bit");
    expectRefused<Variant>("", kEnd, "no bytes");
    expectRefused<Variant>("06 01 02", kEnd, "truncated Int32");
    expectRefused<Variant>("18 00", "opcua: decoding: a Variant holds another Variant only in an array",
                           "scalar Variant in a Variant");
    expectRefused<Variant>("46 01 00 00 00", "opcua: decoding: Variant has array dimensions but no array",
                           "dimensions without an array");
    expectRefused<Variant>("80 00 00 00 00",
                           "opcua: decoding: Variant encoding byte of type Null 0x80 has undefined bits set",
                           "null array of nothing");
    expectRefused<Variant>("86 FF FF FF 7F", "opcua: decoding: length 2147483647 exceeds the 0 bytes left",
                           "huge array");
    // The check takes the element size into account: three Int32 need 12 bytes and 8 are left. By
    // count alone, 3 would pass and the failure would come only at the third element.
    expectRefused<Variant>("86 03 00 00 00 01 00 00 00 02 00 00 00",
                           "opcua: decoding: length 3 exceeds the 8 bytes left", "array longer than its elements");
    expectRefused<Variant>("86 FE FF FF FF", "opcua: decoding: invalid length -2", "negative array length");
    // The product of the dimensions must equal the element count. Here 2 x 2 = 4 stands against 3
    // elements, in the next case 0 x 1 = 0 against 1.
    expectRefused<Variant>("C3 03 00 00 00 01 02 03 02 00 00 00 02 00 00 00 02 00 00 00",
                           "opcua: decoding: Variant array dimensions [2 2] do not match its 3 elements",
                           "dimensions that do not match");
    expectRefused<Variant>("C3 01 00 00 00 07 02 00 00 00 00 00 00 00 01 00 00 00",
                           "opcua: decoding: Variant array dimensions [0 1] do not match its 1 elements",
                           "an empty dimension with elements");
    expectRefused<Variant>("97 01 00 00 00 40", "opcua: decoding: DataValue encoding mask 0x40 has undefined bits set",
                           "bad DataValue inside an array");
}

// `levels` arrays of one Variant each around a null Variant.
std::string nestedVariants(int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "98 01 00 00 00 ";
    return s + "00";
}

// `levels` DataValues each holding a Variant that holds the next.
std::string nestedDataValues(int levels) {
    // Each level opens two values, the DataValue with 01 and the Variant with 17, and so uses two
    // steps of the nesting limit. The closing 00 is an empty DataValue.
    std::string s;
    for (int i = 0; i < levels; ++i) s += "01 17 ";
    return s + "00";
}

// `levels` DiagnosticInfos, each with mask 0x40 so that it holds nothing but the next, around an
// empty one.
std::string nestedDiagnostics(int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "40 ";
    return s + "00";
}

TEST(Codec, NestingIsBounded) {
    const std::string kTooDeep = "opcua: decoding: values nested deeper than 100 levels";
    Variant v;
    EXPECT_FALSE(decodeAll(nestedVariants(kMaxNesting), v));
    EXPECT_EQ(decodeAll(nestedVariants(kMaxNesting + 1), v).text(), kTooDeep);
    // Far past the limit the answer must be the same: the depth check has to stop the recursion,
    // or input like this could exhaust the stack.
    EXPECT_EQ(decodeAll(nestedVariants(100000), v).text(), kTooDeep);

    DataValue dv;
    // DataValue and Variant draw on one depth count, so at two steps per level half the limit fits
    // and the full number of levels does not.
    EXPECT_FALSE(decodeAll(nestedDataValues(kMaxNesting / 2), dv));
    EXPECT_EQ(decodeAll(nestedDataValues(kMaxNesting), dv).text(), kTooDeep);

    DiagnosticInfo d;
    EXPECT_FALSE(decodeAll(nestedDiagnostics(kMaxNesting), d));
    EXPECT_EQ(decodeAll(nestedDiagnostics(kMaxNesting + 1), d).text(), kTooDeep);
}

TEST(Equality, VariantsCompareThroughTheirBoxes) {
    DataValue inner;
    inner.value = scalar<BuiltinType::String>(UaString{"x"});
    DataValue other = inner;
    other.status = 0x80000000;
    // a and b box equal values in separate allocations, so comparing pointers would call them
    // different. c differs from them just in the status of the boxed DataValue.
    const Variant a = scalar<BuiltinType::DataValue>(std::make_shared<const DataValue>(inner));
    const Variant b = scalar<BuiltinType::DataValue>(std::make_shared<const DataValue>(inner));
    const Variant c = scalar<BuiltinType::DataValue>(std::make_shared<const DataValue>(other));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);

    auto boxed = [](Variant v) { return std::make_shared<const Variant>(std::move(v)); };
    const Variant arr1 = array<BuiltinType::Variant>(
        std::vector<std::shared_ptr<const Variant>>{boxed(a), boxed(scalar<BuiltinType::Int32>(std::int32_t{1}))});
    const Variant arr2 = array<BuiltinType::Variant>(
        std::vector<std::shared_ptr<const Variant>>{boxed(b), boxed(scalar<BuiltinType::Int32>(std::int32_t{1}))});
    const Variant arr3 = array<BuiltinType::Variant>(
        std::vector<std::shared_ptr<const Variant>>{boxed(c), boxed(scalar<BuiltinType::Int32>(std::int32_t{1}))});
    EXPECT_TRUE(arr1 == arr2);
    EXPECT_FALSE(arr1 == arr3);

    // UInt32 and StatusCode hold the same C++ type; the Variant's type tells them apart.
    EXPECT_FALSE(scalar<BuiltinType::UInt32>(std::uint32_t{1}) == scalar<BuiltinType::StatusCode>(StatusCode{1}));
    // An empty box equals a box of the empty value.
    const Variant emptyBox = scalar<BuiltinType::DataValue>(std::shared_ptr<const DataValue>());
    EXPECT_TRUE(emptyBox == scalar<BuiltinType::DataValue>(std::make_shared<const DataValue>()));
}

}  // namespace
}  // namespace tarnel::opcua
