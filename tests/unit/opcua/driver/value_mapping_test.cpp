// The read mapping by built-in type, the write conversion of each kind of
// value, and what a node's attributes tell of its type.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocols/opcua/value_mapping.h"

namespace tarnel::opcua {
namespace {

// Wraps one value as a non-array Variant. The type tag is not derived from the value, so the
// caller must pass a C++ type that belongs to it, such as std::int16_t for Int16.
Variant scalar(BuiltinType t, Scalar s) {
    Variant v;
    v.type = t;
    v.values.push_back(std::move(s));
    return v;
}

// Int32, UInt32 and Int64 come back as a signed 64-bit value named "int", while UInt64 keeps its
// unsigned form under the same name. The 8-bit and 16-bit integers come back as decimal text named
// "string", so a caller cannot take each integer type for a number. A null String reads as an
// empty one.
TEST(ReadMapping, EachBuiltinTypeGivesItsValueAndName) {
    struct Case {
        const char* name;
        Variant in;
        Value value;
        const char* type;
    };
    // The values sit where a wrong conversion would show: 4000000000 turns negative in 32 signed
    // bits, 2^63 is the first value a signed 64-bit integer cannot hold, and 0.1f widened to
    // double is 0.10000000149011612, not 0.1.
    const Case cases[] = {
        {"Int32 keeps its sign", scalar(BuiltinType::Int32, std::int32_t{-5}), Value{std::int64_t{-5}}, "int"},
        {"Boolean", scalar(BuiltinType::Boolean, true), Value{true}, "boolean"},
        {"Double", scalar(BuiltinType::Double, 21.5), Value{21.5}, "float"},
        {"String", scalar(BuiltinType::String, UaString{"abc"}), Value{"abc"}, "string"},
        {"null String", scalar(BuiltinType::String, UaString{}), Value{""}, "string"},
        {"UInt32", scalarVariant<BuiltinType::UInt32>(4000000000u), Value{std::int64_t{4000000000}}, "int"},
        {"Int64", scalar(BuiltinType::Int64, std::int64_t{-9000000000}), Value{std::int64_t{-9000000000}}, "int"},
        {"UInt64 at the top stays unsigned", scalar(BuiltinType::UInt64, std::numeric_limits<std::uint64_t>::max()),
         Value{std::numeric_limits<std::uint64_t>::max()}, "int"},
        {"UInt64 at 2^63", scalar(BuiltinType::UInt64, std::uint64_t{1} << 63), Value{std::uint64_t{1} << 63}, "int"},
        {"Float widened exactly", scalar(BuiltinType::Float, 0.1f), Value{0.10000000149011612}, "float"},
        {"Int16 as its digits", scalar(BuiltinType::Int16, std::int16_t{-5}), Value{"-5"}, "string"},
        {"SByte as its digits", scalar(BuiltinType::SByte, std::int8_t{-7}), Value{"-7"}, "string"},
        {"Byte as its digits", scalar(BuiltinType::Byte, std::uint8_t{200}), Value{"200"}, "string"},
        {"UInt16 as its digits", scalar(BuiltinType::UInt16, std::uint16_t{65535}), Value{"65535"}, "string"},
    };
    for (const auto& c : cases) {
        ReadResult r = readValue(c.in);
        EXPECT_FALSE(r.err) << c.name;
        // Value equality covers the kind held as well as the number, which is why the expected
        // integers spell out their signedness.
        EXPECT_EQ(r.value, c.value) << c.name;
        EXPECT_EQ(r.dataType, c.type) << c.name;
    }
}

TEST(ReadMapping, ArraysAndOtherTypesComeBackAsText) {
    Variant array;
    array.type = BuiltinType::Int32;
    // The flag, not the number of values, marks an array, so it has to be set by hand here.
    array.isArray = true;
    array.values = {std::int32_t{1}, std::int32_t{2}, std::int32_t{3}};
    ReadResult r = readValue(array);
    // The elements are joined by spaces inside square brackets, and the reported type is "string"
    // even though the elements are Int32.
    EXPECT_EQ(r.value, Value{"[1 2 3]"});
    EXPECT_EQ(r.dataType, "string");

    // A status code becomes its description, its name and its hexadecimal value in one text.
    r = readValue(scalarVariant<BuiltinType::StatusCode>(0x80340000u));
    EXPECT_EQ(r.dataType, "string");
    EXPECT_EQ(r.value, Value{"The node id refers to a node that does not exist in the server address space. "
                             "StatusBadNodeIdUnknown (0x80340000)"});
}

// Integers here are Values holding std::int64_t; those holding a double are covered by the next
// test. An integer is cut to its low 32 bits and sent as Int32, so 0x100000005 becomes 5 without
// an error. Null, lists and maps are sent as String in their text form.
TEST(WriteConversion, KindsOtherThanNumbersIgnoreTheNodeType) {
    struct Case {
        const char* name;
        Value in;
        Variant out;
    };
    const Case cases[] = {
        {"integer: low 32 bits as Int32", Value{std::int64_t{0x100000005}}, scalar(BuiltinType::Int32, std::int32_t{5})},
        {"negative integer", Value{std::int64_t{-2}}, scalar(BuiltinType::Int32, std::int32_t{-2})},
        {"boolean", Value{true}, scalar(BuiltinType::Boolean, true)},
        {"string", Value{"abc"}, scalar(BuiltinType::String, UaString{"abc"})},
        {"null as <nil>", Value{}, scalar(BuiltinType::String, UaString{"<nil>"})},
        {"list as its text", Value{ValueList{Value{1.5}, Value{"a"}}}, scalar(BuiltinType::String, UaString{"[1.5 a]"})},
        {"map as its text", Value{ValueMap{{"k", Value{true}}}}, scalar(BuiltinType::String, UaString{"map[k:true]"})},
    };
    for (const auto& c : cases) {
        // Each value is converted once with no known node type and once for a Double node, and
        // both must give the same Variant. An integer written to a Double node thus still goes out
        // as Int32.
        for (auto nodeType : {std::optional<BuiltinType>{}, std::optional<BuiltinType>{BuiltinType::Double}}) {
            Variant out;
            EXPECT_FALSE(writeVariant(c.in, nodeType, out)) << c.name;
            EXPECT_EQ(out, c.out) << c.name;
        }
    }
}

// A double is converted to the node's numeric type if it fits, and to Float if the type is unknown
// or not numeric. Fitting an integer type means being whole and within range. Fitting Float does
// not require exactness: 0.1 is accepted and rounded to 0.1f.
TEST(WriteConversion, NumbersTakeTheNodesTypeWhenTheyFit) {
    struct Case {
        double in;
        std::optional<BuiltinType> nodeType;
        Variant out;
    };
    // Most integer rows use a limit of their type, such as -32768 for Int16 or 255 for Byte, to
    // catch a range check that is off by one. 18446744073709549568 is 2^64 - 2048, the largest
    // double below 2^64, and so the largest a UInt64 node can be given this way.
    const Case cases[] = {
        {42, std::nullopt, scalar(BuiltinType::Float, 42.0f)},
        {0.1, std::nullopt, scalar(BuiltinType::Float, 0.1f)},
        {21.5, BuiltinType::Double, scalar(BuiltinType::Double, 21.5)},
        {0.1, BuiltinType::Float, scalar(BuiltinType::Float, 0.1f)},
        {42, BuiltinType::Int32, scalar(BuiltinType::Int32, std::int32_t{42})},
        {-2147483648.0, BuiltinType::Int32, scalar(BuiltinType::Int32, std::int32_t{-2147483647 - 1})},
        {-32768, BuiltinType::Int16, scalar(BuiltinType::Int16, std::int16_t{-32768})},
        {255, BuiltinType::Byte, scalar(BuiltinType::Byte, std::uint8_t{255})},
        {-128, BuiltinType::SByte, scalar(BuiltinType::SByte, std::int8_t{-128})},
        {65535, BuiltinType::UInt16, scalar(BuiltinType::UInt16, std::uint16_t{65535})},
        {4294967295.0, BuiltinType::UInt32, scalarVariant<BuiltinType::UInt32>(4294967295u)},
        {-9007199254740992.0, BuiltinType::Int64, scalar(BuiltinType::Int64, std::int64_t{-9007199254740992})},
        {18446744073709549568.0, BuiltinType::UInt64, scalar(BuiltinType::UInt64, std::uint64_t{18446744073709549568u})},
        // A type a number cannot become is left to the server, as a Float.
        {7, BuiltinType::String, scalar(BuiltinType::Float, 7.0f)},
        {1, BuiltinType::Boolean, scalar(BuiltinType::Float, 1.0f)},
    };
    for (const auto& c : cases) {
        Variant out;
        Error err = writeVariant(Value{c.in}, c.nodeType, out);
        EXPECT_FALSE(err) << c.in << ": " << err.text();
        // Variant equality includes the type tag, so the right number under the wrong type would
        // fail.
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// A number is refused for a fraction, for a sign the type lacks or for its size, and it is not
// rounded, wrapped or clamped. The same wording serves all three and names the value and the
// node's type.
TEST(WriteConversion, NumbersThatDoNotFitAreRefusedWithTheirType) {
    struct Case {
        double in;
        BuiltinType nodeType;
        const char* text;
    };
    // The 64-bit rows use exactly 2^63 and 2^64. The largest Int64 and UInt64 round up to these
    // when converted to double, so a check of the form "value <= double(max)" would let them
    // through and the cast after it would overflow. Large values appear in the text in exponent
    // form, as in 2.147483648e+09.
    const Case cases[] = {
        {21.5, BuiltinType::Int32, "OPC UA Write value error: 21.5 does not fit the node's data type Int32"},
        {300, BuiltinType::Byte, "OPC UA Write value error: 300 does not fit the node's data type Byte"},
        {-1, BuiltinType::UInt16, "OPC UA Write value error: -1 does not fit the node's data type UInt16"},
        {32768, BuiltinType::Int16, "OPC UA Write value error: 32768 does not fit the node's data type Int16"},
        {2147483648.0, BuiltinType::Int32, "OPC UA Write value error: 2.147483648e+09 does not fit the node's data type Int32"},
        {9223372036854775808.0, BuiltinType::Int64,
         "OPC UA Write value error: 9.223372036854776e+18 does not fit the node's data type Int64"},
        {18446744073709551616.0, BuiltinType::UInt64,
         "OPC UA Write value error: 1.8446744073709552e+19 does not fit the node's data type UInt64"},
        {1e300, BuiltinType::Float, "OPC UA Write value error: 1e+300 does not fit the node's data type Float"},
        {0.5, BuiltinType::SByte, "OPC UA Write value error: 0.5 does not fit the node's data type SByte"},
    };
    for (const auto& c : cases) {
        Variant out;
        Error err = writeVariant(Value{c.in}, c.nodeType, out);
        EXPECT_TRUE(err) << c.text;
        EXPECT_EQ(err.text(), c.text);
        // A refusal leaves the output untouched, so there is no half-converted value to send by
        // mistake.
        EXPECT_TRUE(out.empty()) << c.text;
    }
}

// An answer that carries a value and leaves the status at its default.
DataValue holding(Variant v) {
    DataValue d;
    d.value = std::move(v);
    return d;
}

// An answer that carries a status and no value, as for an attribute that could not be read.
DataValue failing(StatusCode s) {
    DataValue d;
    d.status = s;
    return d;
}

// learnedType takes the answers for the DataType attribute and for the value. A DataType that
// names a concrete built-in type wins, even over a value of another type: id 6 gives Int32
// although the value is a Double. Otherwise the type of the value decides, and without a usable
// value the result is nullopt.
TEST(LearnedType, DataTypeAttributeFirstThenTheValue) {
    const DataValue int32Type = holding(scalar(BuiltinType::NodeId, NodeId::numericId(6)));
    const DataValue baseType = holding(scalar(BuiltinType::NodeId, NodeId::numericId(24)));
    const DataValue enumType = holding(scalar(BuiltinType::NodeId, NodeId::numericId(852)));
    // The second argument is the namespace. Built-in ids count only in namespace 0, so this 6 is a
    // different type that shares the number.
    const DataValue ownType = holding(scalar(BuiltinType::NodeId, NodeId::numericId(6, 2)));
    const DataValue doubleValue = holding(scalar(BuiltinType::Double, 1.0));
    const DataValue int32Value = holding(scalar(BuiltinType::Int32, std::int32_t{3}));
    // A value is present but the Variant in it is empty, which is a different path from an answer
    // with no value at all; both must give nullopt.
    const DataValue empty = holding(Variant{});
    const DataValue unknown = failing(0x80340000);

    struct Case {
        const char* name;
        // References to the locals above, which have to stay alive as long as the table does.
        const DataValue& dataType;
        const DataValue& value;
        std::optional<BuiltinType> want;
    };
    const Case cases[] = {
        {"built-in DataType", int32Type, doubleValue, BuiltinType::Int32},
        {"BaseDataType: the value tells", baseType, doubleValue, BuiltinType::Double},
        {"enumeration: the value tells", enumType, int32Value, BuiltinType::Int32},
        {"id 6 of another namespace is not Int32", ownType, doubleValue, BuiltinType::Double},
        {"no DataType, empty value", unknown, empty, std::nullopt},
        {"unknown node", unknown, unknown, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(learnedType(c.dataType, c.value), c.want) << c.name;
}

}  // namespace
}  // namespace tarnel::opcua
