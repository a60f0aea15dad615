// How batches are cut into service calls, and what the server's operation
// limits read as: tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/opcua/batch_plan.h"
#include "protocols/opcua/encoding/node_id_text.h"
#include "protocols/opcua/operation_limits.h"

namespace tarnel::opcua {
namespace {

// Feeds tables to the functions that plan batches, with no server involved. In use they form a
// chain: operationLimitsRead names the nodes to ask, operationLimitsFrom turns the answers into
// two limits, and sliceEvenly and sliceWrites cut a batch by such a limit. A slice is a start
// index and a count, and the slices cover the batch in order without gaps. A limit of 0 means none
// was given, and 1000 takes its place.
TEST(OpcUaBatchPlan, ReadsSplitOnlyAtTheLimit) {
    struct Case {
        std::size_t total, perCall;
        std::vector<CallSlice> want;
    };
    // An empty batch gives no slice at all, not one of length zero. The 1000 is a default and not
    // a cap: with a limit of 5000, all 2001 items go in one call.
    const Case cases[] = {
        {0, 3, {}},
        {1, 3, {{0, 1}}},
        {3, 3, {{0, 3}}},
        {7, 3, {{0, 3}, {3, 3}, {6, 1}}},
        {5, 1, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}},
        {1000, 0, {{0, 1000}}},           // no limit: the default
        {2001, 0, {{0, 1000}, {1000, 1000}, {2000, 1}}},
        {2001, 5000, {{0, 2001}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sliceEvenly(c.total, c.perCall), c.want) << c.total << " per " << c.perCall;
    }
}

// Fills in only the node, and keeps the order, so that slice indexes match positions in the
// address list.
std::vector<WriteValue> writesTo(const std::vector<std::string>& addresses) {
    std::vector<WriteValue> out;
    for (const auto& a : addresses) {
        WriteValue w;
        EXPECT_FALSE(parseNodeId(a, w.node)) << a;
        out.push_back(w);
    }
    return out;
}

// A node that is already in the current call starts a new one, so the later value goes out in a
// later call and is the one that stays.
TEST(OpcUaBatchPlan, WritesSplitAtTheLimitAndBeforeARepeatedNode) {
    struct Case {
        std::vector<std::string> nodes;
        std::size_t perCall;
        std::vector<CallSlice> want;
    };
    const Case cases[] = {
        {{}, 3, {}},
        {{"ns=1;s=A", "ns=1;s=B", "ns=1;s=C", "ns=1;s=D"}, 3, {{0, 3}, {3, 1}}},
        // The second A starts a call of its own, and so does the third.
        {{"ns=1;s=A", "ns=1;s=B", "ns=1;s=A", "ns=1;s=A"}, 10, {{0, 2}, {2, 1}, {3, 1}}},
        // A repeat in an earlier call does not cut the current one.
        {{"ns=1;s=A", "ns=1;s=B", "ns=1;s=C", "ns=1;s=A", "ns=1;s=D"}, 3, {{0, 3}, {3, 2}}},
        // Same identifier, other namespace or kind: other nodes.
        {{"ns=1;s=A", "ns=2;s=A", "i=5", "ns=0;s=5", "ns=1;i=5"}, 0, {{0, 5}}},
        // The same node written in either form is one node.
        {{"ns=0;i=85", "i=85"}, 0, {{0, 1}, {1, 1}}},
    };
    for (const auto& c : cases) {
        const auto writes = writesTo(c.nodes);
        EXPECT_EQ(sliceWrites(writes, c.perCall), c.want) << ::testing::PrintToString(c.nodes);
    }
    // No limit: the default.
    std::vector<std::string> many;
    // All 1001 nodes differ, so only the size can cut here, one item past the default.
    for (int i = 0; i < 1001; ++i) many.push_back("ns=1;i=" + std::to_string(i));
    EXPECT_EQ(sliceWrites(writesTo(many), 0), (std::vector<CallSlice>{{0, 1000}, {1000, 1}}));
}

// The order is part of the contract: operationLimitsFrom tells the answers apart by position
// alone, the read limit first and the write limit second.
TEST(OpcUaOperationLimits, TheReadAsksBothLimitsByTheStandardsIds) {
    const auto nodes = operationLimitsRead();
    ASSERT_EQ(nodes.size(), 2u);
    // Server_ServerCapabilities_OperationLimits_MaxNodesPerRead and _MaxNodesPerWrite.
    EXPECT_EQ(nodes[0].node, NodeId::numericId(11705));
    EXPECT_EQ(nodes[1].node, NodeId::numericId(11707));
    EXPECT_EQ(nodes[0].attribute, kAttributeValue);
    EXPECT_EQ(nodes[1].attribute, kAttributeValue);
}

// Builds a single value, not an array, and leaves the status at its default. The cases below
// change one thing at a time from there.
DataValue holding(BuiltinType type, Scalar s) {
    Variant v;
    v.type = type;
    v.values.push_back(std::move(s));
    DataValue d;
    d.value = v;
    return d;
}

TEST(OpcUaOperationLimits, WhatTheAnswersMean) {
    const auto u32 = [](std::uint32_t n) { return holding(BuiltinType::UInt32, makeScalar<BuiltinType::UInt32>(n)); };
    DataValue bad = u32(3);
    bad.status = 0x80340000;  // BadNodeIdUnknown
    DataValue uncertain = u32(3);
    // The top two bits of a status give its severity, and 01 is uncertain. Such an answer carries
    // a usable 3, but it is not taken.
    uncertain.status = 0x40000000;
    DataValue array = u32(3);
    // Type and content stay those of a good answer, so the flag alone must rule it out.
    array.value->isArray = true;
    struct Case {
        const char* name;
        std::vector<DataValue> results;
        OperationLimits want;
    };
    // Each limit falls back by itself: a bad first answer and a 4 give {1000, 4}. Integer types
    // other than UInt32 count, a double does not. A -1 must give the default, since read as
    // unsigned it would become a limit of over four billion.
    const Case cases[] = {
        {"both advertised", {u32(3), u32(2)}, {3, 2}},
        {"no results", {}, {1000, 1000}},
        {"only the first", {u32(7)}, {7, 1000}},
        {"zero means none", {u32(0), u32(0)}, {1000, 1000}},
        {"bad status", {bad, u32(4)}, {1000, 4}},
        {"uncertain status", {uncertain, uncertain}, {1000, 1000}},
        {"no value", {DataValue{}, DataValue{}}, {1000, 1000}},
        {"an array", {array, u32(5)}, {1000, 5}},
        {"a double", {holding(BuiltinType::Double, makeScalar<BuiltinType::Double>(3.0)), u32(5)}, {1000, 5}},
        {"other integer types",
         {holding(BuiltinType::UInt16, makeScalar<BuiltinType::UInt16>(9)),
          holding(BuiltinType::Int32, makeScalar<BuiltinType::Int32>(11))},
         {9, 11}},
        {"negative", {holding(BuiltinType::Int32, makeScalar<BuiltinType::Int32>(-1)), u32(5)}, {1000, 5}},
    };
    for (const auto& c : cases) {
        const OperationLimits got = operationLimitsFrom(c.results);
        EXPECT_EQ(got.nodesPerRead, c.want.nodesPerRead) << c.name;
        EXPECT_EQ(got.nodesPerWrite, c.want.nodesPerWrite) << c.name;
    }
}

}  // namespace
}  // namespace tarnel::opcua
