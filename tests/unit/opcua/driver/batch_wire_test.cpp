// The OPC UA driver's batch reads and writes through our client, against a
// scripted server on a loopback socket that records every request: the
// operation limits read once per session, the exact node lists of each
// Read and Write call, the slices at the advertised limits and at the
// default, per-item results as the single forms give them, per-item parse
// and conversion errors, a transport failure and a client that left in
// the middle of a batch.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "../client/fake_server.h"
#include "core/client_presence.h"
#include "protocols/opcua/encoding/node_id_text.h"
#include "protocols/opcua/encoding/status_codes.h"
#include "protocols/opcua/opcua.h"

namespace tarnel::opcua {
namespace {

using testing::Conn;
using testing::FakeServer;
using testing::Received;
using testing::scalar;
using testing::valueOf;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr StatusCode kBadNotWritable = 0x803B0000;
constexpr StatusCode kBadTooManyOperations = 0x80100000;

NodeId node(const std::string& text) {
    NodeId n;
    EXPECT_FALSE(parseNodeId(text, n)) << text;
    return n;
}

// Our client with no keep-alive, so that every Read the server sees is the
// driver's; `created` counts the clients built.
ClientFactory quietClients(std::atomic<int>& created) {
    return [&created](const ClientSettings& settings, std::unique_ptr<Client>& out) {
        ClientSettings s = settings;
        s.keepAliveInterval = std::chrono::milliseconds(0);
        ++created;
        return NewClient(s, out);
    };
}

void advertise(FakeServer& server, std::uint32_t perRead, std::uint32_t perWrite) {
    server.set(NodeId::numericId(11705), valueOf(scalar(BuiltinType::UInt32, makeScalar<BuiltinType::UInt32>(perRead))));
    server.set(NodeId::numericId(11707), valueOf(scalar(BuiltinType::UInt32, makeScalar<BuiltinType::UInt32>(perWrite))));
}

bool connectRead(const msg::ReadRequest& req) {
    return req.nodesToRead.size() == 1 && req.nodesToRead[0].nodeId == NodeId::numericId(2255);
}

// Each Read call after the connect steps, as the node texts it asked for
// (the attribute appended as "#14" when it is not the Value).
std::vector<std::vector<std::string>> readCalls(FakeServer& server) {
    std::vector<std::vector<std::string>> out;
    for (const Received& r : server.received(msg::ReadRequest::kTypeId)) {
        auto req = r.as<msg::ReadRequest>();
        if (connectRead(req)) continue;
        std::vector<std::string> call;
        for (const auto& n : req.nodesToRead) {
            std::string text = nodeIdText(n.nodeId);
            if (n.attributeId != kAttributeValue) text += fmt::format("#{}", n.attributeId);
            call.push_back(std::move(text));
        }
        out.push_back(call);
    }
    return out;
}

std::vector<std::vector<std::string>> writeCalls(FakeServer& server) {
    std::vector<std::vector<std::string>> out;
    for (const Received& r : server.received(msg::WriteRequest::kTypeId)) {
        std::vector<std::string> call;
        for (const auto& w : r.as<msg::WriteRequest>().nodesToWrite) call.push_back(nodeIdText(w.nodeId));
        out.push_back(call);
    }
    return out;
}

using Calls = std::vector<std::vector<std::string>>;
const std::vector<std::string> kLimitsCall = {"i=11705", "i=11707"};

TEST(OpcUaBatch, ReadsGoInSlicesOfTheAdvertisedLimitAndAnswerAsSingleReads) {
    FakeServer server;
    advertise(server, 3, 2);
    for (int i = 1; i <= 5; ++i) {
        server.set(node("ns=1;s=N" + std::to_string(i)), valueOf(scalar(BuiltinType::Int32, std::int32_t{i * 10})));
    }
    DataValue uncertain = valueOf(scalar(BuiltinType::Double, 1.5));
    uncertain.status = 0x40900000;
    server.set(node("ns=1;s=Uncertain"), uncertain);
    server.set(node("ns=1;s=Text"), valueOf(scalar(BuiltinType::String, UaString{"hi"})));
    std::atomic<int> created{0};
    auto d = std::make_shared<OpcUaDriver>(server.url(), quietClients(created));
    ASSERT_FALSE(d->Connect());

    const std::vector<std::string> addresses = {"ns=1;s=N1", "foo",       "ns=1;s=N2",    "ns=1;s=Missing",
                                                "ns=1;s=N3", "ns=1;s=N4", "ns=70000;i=1", "ns=1;s=Text",
                                                "ns=1;s=Uncertain", "ns=1;s=N1"};
    const std::vector<ReadResult> got = d->ReadMany(addresses);
    const Calls calls = readCalls(server);
    EXPECT_EQ(calls, (Calls{kLimitsCall,
                            {"ns=1;s=N1", "ns=1;s=N2", "ns=1;s=Missing"},
                            {"ns=1;s=N3", "ns=1;s=N4", "ns=1;s=Text"},
                            {"ns=1;s=Uncertain", "ns=1;s=N1"}}));

    ASSERT_EQ(got.size(), addresses.size());
    EXPECT_EQ(got[0].value, Value{std::int64_t{10}});
    EXPECT_EQ(got[0].dataType, "int");
    EXPECT_EQ(got[1].err.text().rfind("failed to parse Node ID 'foo': ", 0), 0u) << got[1].err.text();
    EXPECT_EQ(got[3].err.text(), "OPC UA Read status code error: " + statusText(testing::kBadNodeIdUnknown));
    EXPECT_EQ(got[7].value, Value{std::string("hi")});
    EXPECT_EQ(got[8].err.text().rfind("OPC UA Read status code error: ", 0), 0u) << got[8].err.text();
    // Each item is what the single read of it gives.
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const ReadResult one = d->Read(addresses[i]);
        EXPECT_EQ(got[i].value, one.value) << addresses[i];
        EXPECT_EQ(got[i].dataType, one.dataType) << addresses[i];
        EXPECT_EQ(got[i].err, one.err) << addresses[i];
    }

    // The limits are read once per session.
    const std::size_t before = readCalls(server).size();
    (void)d->ReadMany(std::vector<std::string>{"ns=1;s=N5", "ns=1;s=N2"});
    Calls after = readCalls(server);
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back(), (std::vector<std::string>{"ns=1;s=N5", "ns=1;s=N2"}));

    // A new session reads them again.
    ASSERT_FALSE(d->Close());
    CaptureStderr();
    (void)d->ReadMany(std::vector<std::string>{"ns=1;s=N5"});
    GetCapturedStderr();
    EXPECT_EQ(created.load(), 2);
    after = readCalls(server);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[after.size() - 2], kLimitsCall);
    EXPECT_EQ(after.back(), std::vector<std::string>{"ns=1;s=N5"});
}

// A server that advertises no limit, 0, or refuses the Read of the limits
// gets slices of 1,000 nodes; the session stands.
TEST(OpcUaBatch, WithoutAnAdvertisedLimitSlicesHoldAThousandNodes) {
    enum class Limits { Unknown, Zero, Refused };
    for (Limits limits : {Limits::Unknown, Limits::Zero, Limits::Refused}) {
        FakeServer server;
        if (limits == Limits::Zero) advertise(server, 0, 0);
        if (limits == Limits::Refused) {
            server.hook([](Conn& c, const Received& r) {
                if (r.typeId != msg::ReadRequest::kTypeId) return false;
                auto req = r.as<msg::ReadRequest>();
                if (req.nodesToRead.empty() || req.nodesToRead[0].nodeId != NodeId::numericId(11705)) return false;
                c.fault(r, kBadTooManyOperations);
                return true;
            });
        }
        std::atomic<int> created{0};
        auto d = std::make_shared<OpcUaDriver>(server.url(), quietClients(created));
        ASSERT_FALSE(d->Connect());

        std::vector<std::string> addresses;
        for (int i = 0; i < 2001; ++i) addresses.push_back("ns=1;i=" + std::to_string(i));
        const auto got = d->ReadMany(addresses);
        ASSERT_EQ(got.size(), addresses.size());
        EXPECT_EQ(got[2000].err.text(), "OPC UA Read status code error: " + statusText(testing::kBadNodeIdUnknown));

        std::vector<WriteItem> writes;
        for (int i = 0; i < 1001; ++i) writes.push_back(WriteItem{"ns=1;i=" + std::to_string(i), Value{true}});
        for (const Error& e : d->WriteMany(writes)) EXPECT_FALSE(e) << e.text();

        std::vector<std::size_t> readSizes, writeSizes;
        for (const auto& call : readCalls(server)) readSizes.push_back(call.size());
        for (const auto& call : writeCalls(server)) writeSizes.push_back(call.size());
        EXPECT_EQ(readSizes, (std::vector<std::size_t>{2, 1000, 1000, 1})) << static_cast<int>(limits);
        EXPECT_EQ(writeSizes, (std::vector<std::size_t>{1000, 1})) << static_cast<int>(limits);
        EXPECT_EQ(server.accepted(), 1);
        EXPECT_EQ(created.load(), 1);
    }
}

// Answers every Write as the default server does, except that ns=1;s=ReadOnly
// is not writable.
void refuseReadOnly(FakeServer& server) {
    server.hook([&server](Conn& c, const Received& r) {
        if (r.typeId != msg::WriteRequest::kTypeId) return false;
        msg::WriteResponse resp;
        for (const auto& w : r.as<msg::WriteRequest>().nodesToWrite) {
            if (w.nodeId.text == "ReadOnly") {
                resp.results.push_back(kBadNotWritable);
                continue;
            }
            server.set(w.nodeId, w.value);
            resp.results.push_back(kGood);
        }
        c.respond(r, resp);
        return true;
    });
}

TEST(OpcUaBatch, WritesLearnTypesInOneLookUpAndKeepTheirOrder) {
    FakeServer server;
    advertise(server, 4, 3);
    refuseReadOnly(server);
    // The fake answers any attribute with the value, so the value's type is
    // what the driver learns.
    server.set(node("ns=1;s=I32"), valueOf(scalar(BuiltinType::Int32, std::int32_t{0})));
    server.set(node("ns=1;s=Byte"), valueOf(scalar(BuiltinType::Byte, std::uint8_t{0})));
    server.set(node("ns=1;s=Dbl"), valueOf(scalar(BuiltinType::Double, 0.0)));
    std::atomic<int> created{0};
    auto d = std::make_shared<OpcUaDriver>(server.url(), quietClients(created));
    ASSERT_FALSE(d->Connect());

    const std::vector<WriteItem> items = {
        {"ns=1;s=I32", Value{42.0}},     {"foo", Value{1.0}},           {"ns=1;s=Byte", Value{300.0}},
        {"ns=1;s=Flag", Value{true}},    {"ns=1;s=I32", Value{7.0}},    {"ns=1;s=Text", Value{std::string("hi")}},
        {"ns=1;s=Dbl", Value{2.5}},      {"ns=1;s=ReadOnly", Value{true}},
    };
    const std::vector<Error> got = d->WriteMany(items);

    // The limits, then the three unknown types (two attributes each) in
    // calls of four, then the writes in calls of three, the second write to
    // I32 in a later call than the first.
    EXPECT_EQ(readCalls(server), (Calls{kLimitsCall,
                                        {"ns=1;s=I32#14", "ns=1;s=I32", "ns=1;s=Byte#14", "ns=1;s=Byte"},
                                        {"ns=1;s=Dbl#14", "ns=1;s=Dbl"}}));
    EXPECT_EQ(writeCalls(server), (Calls{{"ns=1;s=I32", "ns=1;s=Flag"},
                                         {"ns=1;s=I32", "ns=1;s=Text", "ns=1;s=Dbl"},
                                         {"ns=1;s=ReadOnly"}}));
    ASSERT_EQ(got.size(), items.size());
    EXPECT_FALSE(got[0]) << got[0].text();
    EXPECT_EQ(got[1].text().rfind("failed to parse Node ID 'foo': ", 0), 0u) << got[1].text();
    EXPECT_EQ(got[2].text(), "OPC UA Write value error: 300 does not fit the node's data type Byte");
    for (std::size_t i : {3u, 4u, 5u, 6u}) EXPECT_FALSE(got[i]) << i << ": " << got[i].text();
    EXPECT_EQ(got[7].text(), "OPC UA Write status error: " + statusText(kBadNotWritable));

    // The later write to I32 is what the server holds, as its own type.
    EXPECT_EQ(server.get(node("ns=1;s=I32"))->value, scalar(BuiltinType::Int32, std::int32_t{7}));
    EXPECT_EQ(server.get(node("ns=1;s=Dbl"))->value, scalar(BuiltinType::Double, 2.5));
    EXPECT_EQ(server.get(node("ns=1;s=Text"))->value, scalar(BuiltinType::String, UaString{"hi"}));
    EXPECT_FALSE(server.get(node("ns=1;s=Byte"))->value->values.empty());
    EXPECT_EQ(server.get(node("ns=1;s=Byte"))->value, scalar(BuiltinType::Byte, std::uint8_t{0}));

    // Each item is what the single write of it gives; the types are known
    // now, so no more look-ups, and another batch reads no limits.
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(got[i], d->Write(items[i].address, items[i].value)) << items[i].address;
    }
    const std::size_t reads = readCalls(server).size();
    EXPECT_FALSE(d->WriteMany(std::vector<WriteItem>{{"ns=1;s=Dbl", Value{1.0}}})[0]);
    EXPECT_EQ(readCalls(server).size(), reads);
    EXPECT_EQ(created.load(), 1);
}

// A call that fails in transport fails its own items as the single form
// would, and the items after it are not sent; the next call reconnects.
TEST(OpcUaBatch, ATransportFailureMidBatchSendsNothingMore) {
    struct Case {
        const char* name;
        bool write;
        bool numbers;     // writes of numbers: their types are looked up first
        int failingCall;  // of the batch's calls, counted from 1 (the limits Read)
        std::vector<int> sentItems;   // items whose call was answered
        std::vector<int> failedItems; // items of the call that failed
    };
    const Case cases[] = {
        {"read, second slice", false, false, 3, {0, 1}, {2, 3}},
        {"read, the limits", false, false, 1, {}, {}},
        {"write, first slice", true, false, 2, {}, {0, 1}},
        {"write, second slice", true, false, 3, {0, 1}, {2, 3}},
        {"write, the type look-up", true, true, 2, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        advertise(server, 2, 2);
        std::atomic<int> calls{0};
        server.hook([&](Conn& conn, const Received& r) {
            if (r.typeId != msg::ReadRequest::kTypeId && r.typeId != msg::WriteRequest::kTypeId) return false;
            if (r.typeId == msg::ReadRequest::kTypeId && connectRead(r.as<msg::ReadRequest>())) return false;
            if (++calls != c.failingCall) return false;
            conn.error(testing::kBadTcpInternalError, "gone");
            return true;
        });
        std::atomic<int> created{0};
        auto d = std::make_shared<OpcUaDriver>(server.url(), quietClients(created));
        ASSERT_FALSE(d->Connect());

        const std::vector<std::string> addresses = {"ns=1;s=A", "ns=1;s=B", "ns=1;s=C", "ns=1;s=D", "ns=1;s=E"};
        std::vector<Error> errs;
        if (c.write) {
            std::vector<WriteItem> items;
            for (const auto& a : addresses) {
                items.push_back(WriteItem{a, Value{true}});
                if (c.numbers) items.back().value = Value{1.0};
            }
            errs = d->WriteMany(items);
        } else {
            for (const ReadResult& r : d->ReadMany(addresses)) errs.push_back(r.err);
        }
        ASSERT_EQ(errs.size(), addresses.size());
        const std::string prefix = c.write ? "OPC UA Write error" : "OPC UA Read error";
        // The failure as the call saw it, and the text of the items never sent.
        const std::string cause = "opcua: the server ended the connection: ";
        for (int i = 0; i < 5; ++i) {
            const std::string text = errs[static_cast<std::size_t>(i)].text();
            if (std::find(c.sentItems.begin(), c.sentItems.end(), i) != c.sentItems.end()) {
                // Unset nodes: the server's status, not a transport failure.
                EXPECT_EQ(text.find(cause), std::string::npos) << i << ": " << text;
            } else if (std::find(c.failedItems.begin(), c.failedItems.end(), i) != c.failedItems.end()) {
                EXPECT_EQ(text.rfind(prefix + ": " + cause, 0), 0u) << i << ": " << text;
            } else {
                EXPECT_EQ(text.rfind("not sent: " + prefix + ": " + cause, 0), 0u) << i << ": " << text;
                // The failed call's own text, as its items got it.
                if (!c.failedItems.empty()) {
                    EXPECT_EQ(text, "not sent: " + errs[static_cast<std::size_t>(c.failedItems[0])].text());
                }
            }
        }
        EXPECT_EQ(calls.load(), c.failingCall) << "nothing sent after the failure";
        // The next call builds a new session.
        CaptureStderr();
        (void)d->Read("ns=1;s=A");
        GetCapturedStderr();
        EXPECT_EQ(created.load(), 2);
    }
}

// A client that leaves mid-batch: the calls not yet made are not made.
TEST(OpcUaBatch, AClientThatLeftMidBatchGetsNothingMoreSent) {
    FakeServer server;
    advertise(server, 2, 2);
    std::atomic<int> created{0};
    auto d = std::make_shared<OpcUaDriver>(server.url(), quietClients(created));
    ASSERT_FALSE(d->Connect());

    int asked = 0;
    auto stillWaiting = [&asked] { return ++asked <= 2; };  // the limits Read and one slice
    std::vector<ReadResult> got;
    {
        ClientPresenceScope scope(stillWaiting);
        got = d->ReadMany(std::vector<std::string>{"ns=1;s=A", "ns=1;s=B", "ns=1;s=C", "foo"});
    }
    EXPECT_EQ(readCalls(server), (Calls{kLimitsCall, {"ns=1;s=A", "ns=1;s=B"}}));
    EXPECT_NE(got[1].err.text(), std::string(kClientGoneText));
    EXPECT_EQ(got[2].err.text(), std::string(kClientGoneText));
    EXPECT_EQ(got[3].err.text().rfind("failed to parse Node ID 'foo': ", 0), 0u);

    asked = 0;
    std::vector<Error> errs;
    {
        ClientPresenceScope scope(stillWaiting);  // the limits are known: one slice
        errs = d->WriteMany(std::vector<WriteItem>{{"ns=1;s=A", Value{true}}, {"ns=1;s=B", Value{true}},
                                                   {"ns=1;s=C", Value{true}}, {"ns=1;s=D", Value{true}},
                                                   {"ns=1;s=E", Value{true}}});
    }
    EXPECT_EQ(writeCalls(server), (Calls{{"ns=1;s=A", "ns=1;s=B"}, {"ns=1;s=C", "ns=1;s=D"}}));
    EXPECT_FALSE(errs[3]);
    EXPECT_EQ(errs[4].text(), std::string(kClientGoneText));
    EXPECT_EQ(created.load(), 1);
}

// A server that answers fewer results than nodes: the items without one
// answer the single forms' texts for an empty answer.
TEST(OpcUaBatch, ItemsWithoutAResultAnswerTheSingleFormsTexts) {
    FakeServer server;
    advertise(server, 3, 3);
    server.set(node("ns=1;s=A"), valueOf(scalar(BuiltinType::Int32, std::int32_t{1})));
    server.hook([](Conn& c, const Received& r) {
        if (r.typeId == msg::ReadRequest::kTypeId) {
            auto req = r.as<msg::ReadRequest>();
            if (req.nodesToRead.size() != 3 || req.nodesToRead[0].nodeId.ns != 1) return false;
            msg::ReadResponse resp;
            resp.results.push_back(valueOf(scalar(BuiltinType::Int32, std::int32_t{1})));
            c.respond(r, resp);
            return true;
        }
        if (r.typeId != msg::WriteRequest::kTypeId) return false;
        msg::WriteResponse resp;
        resp.results.push_back(kGood);
        c.respond(r, resp);
        return true;
    });
    std::atomic<int> created{0};
    auto d = std::make_shared<OpcUaDriver>(server.url(), quietClients(created));
    ASSERT_FALSE(d->Connect());

    const auto reads = d->ReadMany(std::vector<std::string>{"ns=1;s=A", "ns=1;s=B", "ns=1;s=C"});
    EXPECT_EQ(reads[0].value, Value{std::int64_t{1}});
    EXPECT_EQ(reads[1].err.text(), "OPC UA returned no results");
    EXPECT_EQ(reads[2].err.text(), "OPC UA returned no results");
    const auto writes = d->WriteMany(std::vector<WriteItem>{{"ns=1;s=A", Value{true}}, {"ns=1;s=B", Value{true}}});
    EXPECT_FALSE(writes[0]);
    EXPECT_EQ(writes[1].text(), "OPC UA Write returned no status results");
    EXPECT_EQ(created.load(), 1);
}

// Before anything: a session that cannot be had fails every item with the
// single form's text, a bad address too; an empty batch sends nothing.
TEST(OpcUaBatch, NoSessionFailsEveryItemAndEmptyBatchesSendNothing) {
    FakeServer server;
    std::atomic<int> created{0};
    ClientFactory once = [&created, inner = quietClients(created)](const ClientSettings& s,
                                                                   std::unique_ptr<Client>& out) {
        if (created.load() >= 1) return Error::failure("down");
        return inner(s, out);
    };
    auto d = std::make_shared<OpcUaDriver>(server.url(), once);
    ASSERT_FALSE(d->Connect());
    EXPECT_TRUE(d->ReadMany(std::vector<std::string>{}).empty());
    EXPECT_TRUE(d->WriteMany(std::vector<WriteItem>{}).empty());
    EXPECT_TRUE(readCalls(server).empty());

    ASSERT_FALSE(d->Close());
    CaptureStderr();
    const auto reads = d->ReadMany(std::vector<std::string>{"ns=1;s=A", "foo"});
    const auto writes = d->WriteMany(std::vector<WriteItem>{{"foo", Value{1.0}}, {"ns=1;s=A", Value{true}}});
    const std::string single = d->Read("foo").err.text();
    GetCapturedStderr();
    const std::string want = "OPC UA reconnection failed: OPC UA client initialization failed: down";
    EXPECT_EQ(single, want);
    for (const auto& r : reads) EXPECT_EQ(r.err.text(), want);
    for (const auto& e : writes) EXPECT_EQ(e.text(), want);
    EXPECT_TRUE(readCalls(server).empty());
    EXPECT_TRUE(writeCalls(server).empty());
}

}  // namespace
}  // namespace tarnel::opcua
