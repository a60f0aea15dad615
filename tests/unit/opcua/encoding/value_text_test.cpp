// The default text form of every built-in type, arrays flat and nested,
// and the date-time layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocols/opcua/encoding/value_text.h"
#include "variants.h"

namespace tarnel::opcua {
namespace {

using testing::array;
using testing::scalar;
using testing::stringId;

TEST(DateTimeText, Layout) {
    const struct {
        std::int64_t ticks;
        const char* text;
    } cases[] = {
        {0, "1601-01-01T00:00:00Z"},
        {133590384005000000, "2024-05-01T12:00:00.5Z"},
        {125963423990000001, "2000-02-29T23:59:59.0000001Z"},
        {116444736000000000, "1970-01-01T00:00:00Z"},
        {116444736000001234, "1970-01-01T00:00:00.0001234Z"},
        {116444736001234000, "1970-01-01T00:00:00.1234Z"},
        {2650467743990000000, "9999-12-31T23:59:59Z"},
        {-1, "1600-12-31T23:59:59.9999999Z"},
        {std::numeric_limits<std::int64_t>::max(), "30828-09-14T02:48:05.4775807Z"},
        {std::numeric_limits<std::int64_t>::min(), "-27627-04-19T21:11:54.5224192Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(dateTimeText(DateTime{c.ticks}), c.text) << c.ticks;
}

TEST(VariantText, Scalars) {
    DataValue dv;
    dv.value = scalar<BuiltinType::Int32>(std::int32_t{5});
    dv.status = 0x80340000;
    dv.sourceTimestamp = DateTime{0};
    dv.serverPicoseconds = 20;
    const Guid guid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
    const struct {
        Variant v;
        std::string text;
    } cases[] = {
        {Variant{}, "<nil>"},
        {scalar<BuiltinType::Boolean>(true), "true"},
        {scalar<BuiltinType::Boolean>(false), "false"},
        {scalar<BuiltinType::SByte>(std::int8_t{-5}), "-5"},
        {scalar<BuiltinType::Byte>(std::uint8_t{200}), "200"},
        {scalar<BuiltinType::Int16>(std::int16_t{-5}), "-5"},
        {scalar<BuiltinType::UInt16>(std::uint16_t{65535}), "65535"},
        {scalar<BuiltinType::Int32>(std::numeric_limits<std::int32_t>::min()), "-2147483648"},
        {scalar<BuiltinType::UInt32>(std::uint32_t{0x80340000}), "2150891520"},
        {scalar<BuiltinType::Int64>(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {scalar<BuiltinType::UInt64>(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {scalar<BuiltinType::Float>(0.1f), "0.1"},
        {scalar<BuiltinType::Float>(1e6f), "1e+06"},
        {scalar<BuiltinType::Double>(0.1), "0.1"},
        {scalar<BuiltinType::Double>(123456.0), "123456"},
        {scalar<BuiltinType::Double>(1e21), "1e+21"},
        {scalar<BuiltinType::Double>(-0.0), "-0"},
        {scalar<BuiltinType::Double>(std::nan("")), "NaN"},
        {scalar<BuiltinType::Double>(-std::numeric_limits<double>::infinity()), "-Inf"},
        {scalar<BuiltinType::String>(UaString{"a b"}), "a b"},
        {scalar<BuiltinType::String>(UaString{}), ""},
        {scalar<BuiltinType::DateTime>(DateTime{133590384005000000}), "2024-05-01T12:00:00.5Z"},
        {scalar<BuiltinType::Guid>(guid), "72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
        {scalar<BuiltinType::ByteString>(ByteString{"foobar"}), "Zm9vYmFy"},
        {scalar<BuiltinType::ByteString>(ByteString{}), ""},
        {scalar<BuiltinType::XmlElement>(XmlElement{"<a/>"}), "<a/>"},
        {scalar<BuiltinType::NodeId>(stringId(2, "Demo.Int16")), "ns=2;s=Demo.Int16"},
        {scalar<BuiltinType::ExpandedNodeId>(ExpandedNodeId{NodeId::numericId(5), "urn:a", 2}),
         "svr=2;nsu=urn:a;i=5"},
        {scalar<BuiltinType::StatusCode>(StatusCode{0}), "The operation succeeded. StatusGood (0x0)"},
        {scalar<BuiltinType::StatusCode>(StatusCode{0x80340400}), "0x80340400"},
        {scalar<BuiltinType::QualifiedName>(QualifiedName{2, UaString{"Temp"}}), "2:Temp"},
        {scalar<BuiltinType::QualifiedName>(QualifiedName{0, UaString{"Server"}}), "Server"},
        {scalar<BuiltinType::LocalizedText>(LocalizedText{"en", "Hello"}), "Hello"},
        {scalar<BuiltinType::LocalizedText>(LocalizedText{"en", std::nullopt}), ""},
        {scalar<BuiltinType::ExtensionObject>(ExtensionObject{NodeId::numericId(5, 1), 1, "\x01\x02"}),
         "{ns=1;i=5 binary AQI=}"},
        {scalar<BuiltinType::ExtensionObject>(ExtensionObject{NodeId::numericId(5), 2, "<x/>"}), "{i=5 xml <x/>}"},
        {scalar<BuiltinType::ExtensionObject>(ExtensionObject{NodeId::numericId(5), 0, ""}), "{i=5 none}"},
        {scalar<BuiltinType::DataValue>(std::make_shared<const DataValue>(dv)),
         "{value: 5, status: The node id refers to a node that does not exist in the server address space. "
         "StatusBadNodeIdUnknown (0x80340000), source timestamp: 1601-01-01T00:00:00Z, server picoseconds: 20}"},
        {scalar<BuiltinType::DataValue>(std::make_shared<const DataValue>()), "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(variantText(c.v), c.text) << c.text;
}

TEST(VariantText, DiagnosticInfo) {
    DiagnosticInfo inner;
    inner.innerStatusCode = 0x80000000;
    DiagnosticInfo d;
    d.symbolicId = 1;
    d.locale = 4;
    d.additionalInfo = "stack";
    d.inner = std::make_shared<DiagnosticInfo>(inner);
    EXPECT_EQ(variantText(scalar<BuiltinType::DiagnosticInfo>(d)),
              "{symbolic id: 1, locale: 4, additional info: stack, inner: {inner status: The operation failed. "
              "StatusBad (0x80000000)}}");
}

TEST(VariantText, Arrays) {
    Variant nullArray = array<BuiltinType::Int32>(std::vector<std::int32_t>{});
    nullArray.arrayIsNull = true;
    auto boxed = [](Variant v) { return std::make_shared<const Variant>(std::move(v)); };
    const struct {
        Variant v;
        const char* text;
    } cases[] = {
        {array<BuiltinType::Int16>(std::vector<std::int16_t>{1, -2, 3}), "[1 -2 3]"},
        {array<BuiltinType::String>(std::vector<UaString>{UaString{"a"}, UaString{}, UaString{"c"}}), "[a  c]"},
        {array<BuiltinType::Double>(std::vector<double>{0.5, 1e21}), "[0.5 1e+21]"},
        {array<BuiltinType::Boolean>(std::vector<bool>{}), "[]"},
        {nullArray, "[]"},
        {array<BuiltinType::StatusCode>(std::vector<StatusCode>{0x80340400, 0x1}), "[0x80340400 0x1]"},
        {array<BuiltinType::UInt32>(std::vector<std::uint32_t>{0x80340400, 0x1}), "[2150892544 1]"},
        {array<BuiltinType::Byte>(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}, {2, 3}), "[[1 2 3] [4 5 6]]"},
        {array<BuiltinType::Byte>(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}, {3, 2}), "[[1 2] [3 4] [5 6]]"},
        {array<BuiltinType::Byte>(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2}),
         "[[[1 2] [3 4]] [[5 6] [7 8]]]"},
        {array<BuiltinType::Byte>(std::vector<std::uint8_t>{1, 2}, {2}), "[1 2]"},
        {array<BuiltinType::Byte>(std::vector<std::uint8_t>{}, {0, 3}), "[]"},
        {array<BuiltinType::Byte>(std::vector<std::uint8_t>{}, {2147483647, 0}), "[]"},
        {array<BuiltinType::Byte>(std::vector<std::uint8_t>{1, 2, 3}, {2, 2}), "[1 2 3]"},  // dimensions off: flat
        {array<BuiltinType::Variant>(std::vector<std::shared_ptr<const Variant>>{
             boxed(scalar<BuiltinType::Int32>(std::int32_t{1})), boxed(scalar<BuiltinType::String>(UaString{"x"})),
             boxed(array<BuiltinType::Boolean>(std::vector<bool>{true, false})), boxed(Variant{})}),
         "[1 x [true false] <nil>]"},
    };
    for (const auto& c : cases) EXPECT_EQ(variantText(c.v), c.text) << c.text;
}

TEST(VariantText, ManyDimensionsPrintFlat) {
    std::vector<std::int32_t> dims(40, 1);
    dims.back() = 2;
    EXPECT_EQ(variantText(array<BuiltinType::Byte>(std::vector<std::uint8_t>{7, 8}, dims)), "[7 8]");
    dims.resize(32);
    dims.back() = 2;
    EXPECT_EQ(variantText(array<BuiltinType::Byte>(std::vector<std::uint8_t>{7, 8}, dims)),
              std::string(31, '[') + "[7 8]" + std::string(31, ']'));
}

}  // namespace
}  // namespace tarnel::opcua
