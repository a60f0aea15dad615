// Our OPC UA client on the wire against a scripted server over loopback
// sockets: the connect sequence and the bytes of its requests, reads and
// writes, pipelined requests on one session, time-outs, a server that
// closes, refuses, faults, aborts or breaks the protocol, chunked messages
// both ways, channel renewal, the keep-alive, and Close under way.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "bytes.h"
#include "core/debug_vars.h"
#include "fake_server.h"
#include "protocols/opcua/client/client.h"
#include "protocols/opcua/encoding/builtin_codec.h"
#include "wire_peer.h"

namespace tarnel::opcua {
namespace {

using namespace std::chrono_literals;
using testing::ascii;
using testing::Bytes;
using testing::cat;
using testing::Conn;
using testing::FakeServer;
using testing::hex;
using testing::Received;

using tarnel::testing::eventually;

// Drives the real client against FakeServer over loopback and checks both what callers get back
// and what the server received. A test sets node values, may install a hook, connects, and then
// issues reads and writes, from several threads where requests must overlap. A hook that returns
// true has dealt with the request itself; on false the server gives its normal answer. Hooks run
// on the server's side, so tests use waitFor, waitEnded or eventually before judging what it saw.
// Gauges are shared by the process and are compared with a value taken earlier.
std::int64_t gauge(const char* name) { return debugvars::gauge(name).load(); }

// A keep-alive interval of 0 keeps probe reads out of the traffic, so tests can count requests
// exactly; the keep-alive test sets its own.
ClientSettings settingsFor(const std::string& url, std::chrono::milliseconds requestTimeout = 2s) {
    ClientSettings s;
    s.url = url;
    s.connectTimeout = 2s;
    s.requestTimeout = requestTimeout;
    s.keepAliveInterval = 0ms;
    return s;
}

std::unique_ptr<Client> newClient(const ClientSettings& s) {
    std::unique_ptr<Client> c;
    Error err = NewClient(s, c);
    // Reports a failure but does not stop the test, so c is returned in either case.
    EXPECT_FALSE(err) << err.text();
    return c;
}

// A connected client of `server`.
std::unique_ptr<Client> connected(FakeServer& server, std::chrono::milliseconds requestTimeout = 2s) {
    auto c = newClient(settingsFor(server.url(), requestTimeout));
    Error err = c->Connect();
    EXPECT_FALSE(err) << err.text();
    return c;
}

// Namespace 2 marks the tests' own nodes: isUserRead relies on it to tell them from the client's
// reads of namespace 0.
NodeId stringNode(const std::string& name, std::uint16_t ns = 2) {
    NodeId n;
    n.ns = ns;
    n.kind = NodeId::Kind::String;
    n.text = name;
    return n;
}

Variant int32(std::int32_t v) { return testing::scalar(BuiltinType::Int32, v); }
Variant text(std::string v) { return testing::scalar(BuiltinType::String, UaString{std::move(v)}); }

// The returned Error is about the call as a whole. A node the server does not know still gives
// success, with the reason in out.status. On failure out is left untouched.
Error readOne(Client& c, const NodeId& node, DataValue& out) {
    std::vector<DataValue> results;
    Error err = c.Read({ReadValueId{node}}, 0, Timestamps::Source, results);
    // Guards results[0] below and makes a missing or surplus result an error.
    if (!err && results.size() != 1) return Error::failure("test: not one result");
    if (!err) out = results[0];
    return err;
}

// The value read from `node`, or the error text.
std::string readText(Client& c, const NodeId& node) {
    DataValue v;
    // Value and error share one string, so a test can compare either with a single text, also
    // across a std::async future.
    if (Error err = readOne(c, node, v)) return err.text();
    // An absent or empty value has to be caught before values[0] is looked at.
    if (!v.value || v.value->values.empty()) return "(no value)";
    if (auto* i = std::get_if<std::int32_t>(&v.value->values[0])) return std::to_string(*i);
    if (auto* s = std::get_if<UaString>(&v.value->values[0])) return s->value.value_or("(null)");
    return "(other)";
}

// True for reads made by a test and false for the client's own, such as the namespace array read
// during Connect. Hooks use it to let the connect sequence pass.
bool isUserRead(const Received& r) {
    if (r.typeId != msg::ReadRequest::kTypeId) return false;
    auto req = r.as<msg::ReadRequest>();
    return !req.nodesToRead.empty() && req.nodesToRead[0].nodeId.ns == 2;
}

// at(0) throws on an empty list, so callers check isUserRead first.
std::string readNodeName(const Received& r) { return r.as<msg::ReadRequest>().nodesToRead.at(0).nodeId.text; }

TEST(OpcUaClientWire, ConnectsReadsWritesAndCloses) {
    FakeServer server;
    server.set(stringNode("Temp"), testing::valueOf(int32(-5)));
    // Taken before the connect, because earlier tests in the process may have moved the gauges.
    std::int64_t connectedBefore = gauge("opcua_clients_connected");
    std::int64_t requestsBefore = gauge("opcua_requests");

    auto c = newClient(settingsFor(server.url()));
    EXPECT_EQ(c->State(), ConnState::Closed);
    ASSERT_FALSE(c->Connect());
    EXPECT_EQ(c->State(), ConnState::Connected);
    EXPECT_EQ(gauge("opcua_clients_connected"), connectedBefore + 1);

    EXPECT_EQ(readText(*c, stringNode("Temp")), "-5");
    DataValue missing;
    // The call succeeds although the node is unknown; the bad status belongs to the single result.
    ASSERT_FALSE(readOne(*c, stringNode("Nope"), missing));
    EXPECT_EQ(missing.status, testing::kBadNodeIdUnknown);

    WriteValue w;
    w.node = stringNode("Out");
    w.value.value = testing::scalar(BuiltinType::Float, 42.0f);
    std::vector<StatusCode> results;
    ASSERT_FALSE(c->Write({w}, results));
    EXPECT_EQ(results, (std::vector<StatusCode>{0}));
    EXPECT_EQ(server.get(stringNode("Out")), w.value);
    // The seven are OpenSecureChannel, CreateSession, ActivateSession, the namespace array read,
    // two reads and one write. The two closing requests come later.
    EXPECT_EQ(gauge("opcua_requests"), requestsBefore + 7);

    ASSERT_FALSE(c->Close());
    EXPECT_EQ(c->State(), ConnState::Closed);
    EXPECT_EQ(gauge("opcua_clients_connected"), connectedBefore);
    // Waits until the server has seen the connection end, so that the list of received requests
    // includes the closing ones.
    ASSERT_TRUE(server.waitEnded(1));

    ASSERT_EQ(server.hellos().size(), 1u);
    EXPECT_EQ(server.hellos()[0], (uatcp::Hello{0, 65536, 65536, 16 * 1024 * 1024, 4096, server.url()}));

    std::vector<Received> got = server.received();
    std::vector<std::uint32_t> types;
    for (const auto& r : got) types.push_back(r.typeId);
    // In order: open channel, create and activate session, three reads (namespace array, Temp,
    // Nope), the write, close session, close channel. The indexes into got below depend on this
    // order.
    EXPECT_EQ(types, (std::vector<std::uint32_t>{446, 461, 467, 631, 631, 631, 673, 473, 452}));

    // OpenSecureChannel: policy None, no certificates, Issue, mode None,
    // an hour.
    const Received& open = got[0];
    EXPECT_EQ(open.type, uatcp::MessageType::Open);
    ASSERT_EQ(open.chunks.size(), 1u);
    EXPECT_EQ(open.chunks[0].channelId, 0u);
    EXPECT_EQ(open.chunks[0].asymmetric, (AsymmetricHeader{kSecurityPolicyNone, std::nullopt, std::nullopt}));
    auto opn = open.as<msg::OpenSecureChannelRequest>();
    EXPECT_EQ(opn.clientProtocolVersion, 0u);
    EXPECT_EQ(opn.requestType, msg::kIssue);
    EXPECT_EQ(opn.securityMode, 1u);
    EXPECT_EQ(opn.requestedLifetime, 3'600'000u);

    auto create = got[1].as<msg::CreateSessionRequest>();
    EXPECT_EQ(create.header.authenticationToken, NodeId{});
    EXPECT_EQ(create.clientDescription.applicationUri.value, "urn:tarnel:gateway");
    EXPECT_EQ(create.clientDescription.applicationName.text, "tarnel gateway");
    EXPECT_EQ(create.clientDescription.applicationType, msg::kApplicationClient);
    EXPECT_EQ(create.endpointUrl.value, server.url());
    ASSERT_TRUE(create.clientNonce.value);
    // Of the nonce just the length is checked.
    EXPECT_EQ(create.clientNonce.value->size(), 32u);
    EXPECT_EQ(create.requestedSessionTimeout, 1'200'000.0);
    EXPECT_EQ(create.maxResponseMessageSize, 0u);

    auto activate = got[2].as<msg::ActivateSessionRequest>();
    NodeId token;
    token.kind = NodeId::Kind::Opaque;
    token.text = "token-1";
    EXPECT_EQ(activate.header.authenticationToken, token);
    EXPECT_EQ(activate.localeIds, (std::vector<UaString>{UaString{"en-us"}}));
    EXPECT_EQ(activate.userIdentityToken, msg::anonymousToken("anonymous-none"));

    auto namespaces = got[3].as<msg::ReadRequest>();
    ASSERT_EQ(namespaces.nodesToRead.size(), 1u);
    EXPECT_EQ(namespaces.nodesToRead[0].nodeId, NodeId::numericId(2255));
    EXPECT_EQ(namespaces.nodesToRead[0].attributeId, 13u);

    auto read = got[4].as<msg::ReadRequest>();
    EXPECT_EQ(read.maxAge, 0.0);
    EXPECT_EQ(read.timestampsToReturn, 0u);
    EXPECT_EQ(read.nodesToRead.at(0).nodeId, stringNode("Temp"));
    // No index range is sent as a null string, not as an empty one.
    EXPECT_FALSE(read.nodesToRead[0].indexRange.value);
    EXPECT_EQ(read.nodesToRead[0].dataEncoding, QualifiedName{});

    // Every chunk numbered one after the other; each request with an id
    // and a handle of its own, the session's token after CreateSession,
    // the channel's token, the time limit as the hint.
    std::uint32_t sequence = got[0].chunks[0].sequenceNumber;
    std::set<std::uint32_t> ids, handles;
    for (std::size_t i = 0; i < got.size(); ++i) {
        for (const auto& ch : got[i].chunks) EXPECT_EQ(ch.sequenceNumber, sequence++) << i;
        ids.insert(got[i].requestId);
        msg::RequestHeader h;
        // The type id stands before the request header in the body, so it has to be read first.
        Reader rd(got[i].body);
        std::uint32_t type = 0;
        ASSERT_FALSE(msg::decodeTypeId(rd, type));
        ASSERT_FALSE(msg::decode(rd, h));
        EXPECT_EQ(h.timeoutHint, 2000u) << i;
        EXPECT_EQ(h.returnDiagnostics, 0u) << i;
        // The opening request has channel id 0 and no token yet. Its handle is left out as well:
        // handles of later requests are counted apart from it, as the bytes in the next test show,
        // with handle 1 in the open request and 4 in the fifth request.
        if (i == 0) continue;
        handles.insert(h.requestHandle);
        EXPECT_EQ(got[i].chunks[0].channelId, 7u) << i;
        EXPECT_EQ(got[i].chunks[0].tokenId, 1u) << i;
        // CreateSession at index 1 is what obtains the token, and closing the channel is not a
        // session request, so neither is checked for it.
        if (i >= 2 && got[i].type != uatcp::MessageType::Close) {
            EXPECT_EQ(h.authenticationToken, token) << i;
        }
    }
    EXPECT_EQ(ids.size(), got.size());
    // One fewer than the requests, since index 0 was skipped.
    EXPECT_EQ(handles.size(), got.size() - 1);
    EXPECT_EQ(got.back().type, uatcp::MessageType::Close);
}

// Compares whole frames, which catches a field that is encoded wrongly but decoded wrongly in the
// same way by the test server.
TEST(OpcUaClientWire, RequestBytesOnTheWire) {
    FakeServer server;
    server.set(stringNode("Temp"), testing::valueOf(int32(1)));
    auto c = connected(server);
    EXPECT_EQ(readText(*c, stringNode("Temp")), "1");
    c->Close();

    std::string url = server.url();
    // The fixed 32 bytes are the 8-byte header, five 4-byte numbers and the length of the URL.
    // Both lengths are written in one byte, so the URL may have at most 223 characters here.
    Bytes hello = cat(hex("48 45 4C 46"), Bytes{static_cast<std::uint8_t>(32 + url.size()), 0, 0, 0},
                      hex("00 00 00 00  00 00 01 00  00 00 01 00  00 00 00 01  00 10 00 00"),
                      Bytes{static_cast<std::uint8_t>(url.size()), 0, 0, 0}, ascii(url));
    ASSERT_EQ(server.helloFrames().size(), 1u);
    EXPECT_EQ(server.helloFrames()[0], hello);

    std::vector<Received> got = server.received();
    // Guards got[0] and got[4] below.
    ASSERT_GE(got.size(), 5u);
    // The request time is the one field that varies: taken from the frame.
    auto withTime = [](Bytes expected, const Bytes& frame, std::size_t at) {
        // Without the size check a short frame would be read past its end; with it the comparison
        // simply fails. The expected bytes must reach at + 8 too.
        if (frame.size() >= at + 8) std::copy(frame.begin() + at, frame.begin() + at + 8, expected.begin() + at);
        return expected;
    };
    const Bytes& opnFrame = got[0].chunks.at(0).frame;
    // 0x84 is the full 132 bytes and 0x2F the 47 characters of the policy URI. The time starts at
    // 85: 12 header and channel, 4 + 47 for the URI, 8 for null certificates, 8 sequence header, 4
    // type id, 2 for the null session token.
    Bytes opn = cat(hex("4F 50 4E 46  84 00 00 00  00 00 00 00  2F 00 00 00"), ascii(kSecurityPolicyNone),
                    hex("FF FF FF FF  FF FF FF FF"    // no certificates
                        "01 00 00 00  01 00 00 00"    // sequence 1, request 1
                        "01 00 BE 01"                 // OpenSecureChannelRequest
                        "00 00  00 00 00 00 00 00 00 00  01 00 00 00  00 00 00 00  FF FF FF FF  D0 07 00 00"
                        "00 00 00"
                        "00 00 00 00  00 00 00 00  01 00 00 00"  // version 0, Issue, mode None
                        "FF FF FF FF  80 EE 36 00"));            // no nonce, 3 600 000 ms
    EXPECT_EQ(opnFrame, withTime(opn, opnFrame, 85));

    const Bytes& readFrame = got[4].chunks.at(0).frame;
    // 0x6E is 110 bytes. The time starts at 42: 16 for header, channel and token, 8 sequence
    // header, 4 type id, 7 in front of the session token's bytes and 7 for token-1 itself.
    Bytes read = cat(hex("4D 53 47 46  6E 00 00 00  07 00 00 00  01 00 00 00"
                         "05 00 00 00  05 00 00 00"  // sequence 5, request 5
                         "01 00 77 02"               // ReadRequest
                         "05 00 00 07 00 00 00"),
                     ascii("token-1"),
                     hex("00 00 00 00 00 00 00 00  04 00 00 00  00 00 00 00  FF FF FF FF  D0 07 00 00  00 00 00"
                         "00 00 00 00 00 00 00 00  00 00 00 00"  // max age 0, Source
                         "01 00 00 00  03 02 00 04 00 00 00"),
                     ascii("Temp"), hex("0D 00 00 00  FF FF FF FF  00 00 FF FF FF FF"));
    EXPECT_EQ(readFrame, withTime(read, readFrame, 42));
}

// Shows that a response goes to its caller by request id and not by order of arrival.
TEST(OpcUaClientWire, PipelinedReadsAnsweredInReverseOrder) {
    FakeServer server;
    server.set(stringNode("A"), testing::valueOf(text("value of A")));
    server.set(stringNode("B"), testing::valueOf(text("value of B")));
    // Holds the first read until the second is there, then answers the
    // second first: the two were in flight together.
    server.hook([&](Conn& c, const Received& r) {
        if (!isUserRead(r)) return false;
        c.held.push_back(r);
        // Returning true without an answer leaves the first caller waiting and lets the second
        // request arrive.
        if (c.held.size() < 2) return true;
        c.server().answer(c, c.held[1]);
        c.server().answer(c, c.held[0]);
        c.held.clear();
        return true;
    });
    auto c = connected(server);
    // The two reads need threads of their own: made one after the other, the first would wait for
    // an answer that is held until the second is sent.
    auto a = std::async(std::launch::async, [&] { return readText(*c, stringNode("A")); });
    auto b = std::async(std::launch::async, [&] { return readText(*c, stringNode("B")); });
    EXPECT_EQ(a.get(), "value of A");
    EXPECT_EQ(b.get(), "value of B");
    EXPECT_EQ(c->State(), ConnState::Connected);
}

TEST(OpcUaClientWire, ManyThreadsShareOneSession) {
    FakeServer server;
    constexpr int kThreads = 8;
    constexpr int kReads = 25;
    for (int t = 0; t < kThreads; ++t) server.set(stringNode(fmt::format("N{}", t)), testing::valueOf(int32(t * 100)));
    auto c = connected(server);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kReads; ++i) {
                // Each thread knows the one value it may see, for example 300 for N3, so a
                // response handed to the wrong thread is counted.
                if (readText(*c, stringNode(fmt::format("N{}", t))) != std::to_string(t * 100)) wrong++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // The extra one is the namespace array read of Connect: 1 + 8 * 25 = 201.
    EXPECT_EQ(server.received(msg::ReadRequest::kTypeId).size(), 1u + kThreads * kReads);
}

TEST(OpcUaClientWire, SilentServerTimesOutWhileAnotherClientWorks) {
    FakeServer silent;
    // Swallows the test's reads but lets the connect sequence through.
    silent.hook([](Conn&, const Received& r) { return isUserRead(r); });
    FakeServer busy;
    busy.set(stringNode("X"), testing::valueOf(int32(7)));
    // Only this client has the short limit; the other keeps 2 s, so that its reads do not time out
    // while the loop runs.
    auto quiet = connected(silent, 500ms);
    auto other = connected(busy);
    std::int64_t timeoutsBefore = gauge("opcua_errors_timeout");

    // Atomic, because the reading thread clears it while the loop below polls it.
    std::atomic<bool> waiting{true};
    auto slow = std::async(std::launch::async, [&] {
        std::string t = readText(*quiet, stringNode("X"));
        waiting = false;
        return t;
    });
    // The loop should start once the slow read has reached the server and is really waiting.
    ASSERT_TRUE(silent.waitFor([](const std::vector<Received>& rs) { return std::any_of(rs.begin(), rs.end(), isUserRead); }));
    // While one request waits on the timer service's reader, another
    // client's responses still come through it.
    bool servedMeanwhile = false;
    while (waiting) {
        EXPECT_EQ(readText(*other, stringNode("X")), "7");
        // Looked at again after the read: it counts as served meanwhile only if the slow request
        // was still open when the answer came.
        if (waiting) servedMeanwhile = true;
    }
    EXPECT_TRUE(servedMeanwhile);
    EXPECT_EQ(slow.get(), "opcua: Read request timed out after 500ms");
    EXPECT_EQ(gauge("opcua_errors_timeout"), timeoutsBefore + 1);
    // A time-out leaves the connection as it was.
    EXPECT_EQ(quiet->State(), ConnState::Connected);
}

// After the time-out nobody waits for the first request's id, so its answer must be thrown away.
// If it were matched by order, the second read would give 111.
TEST(OpcUaClientWire, LateAnswerIsDroppedAndTheNextReadGetsItsOwn) {
    FakeServer server;
    server.set(stringNode("First"), testing::valueOf(int32(111)));
    server.set(stringNode("Second"), testing::valueOf(int32(222)));
    server.hook([](Conn& c, const Received& r) {
        if (!isUserRead(r)) return false;
        if (readNodeName(r) == "First") {
            c.held.push_back(r);
            return true;
        }
        // The late answer is sent before the one the second read waits for, so the client meets
        // the stale one first.
        for (const auto& h : c.held) c.server().answer(c, h);  // too late
        c.held.clear();
        // The second read itself gets the server's normal answer, right behind the stale one.
        return false;
    });
    auto c = connected(server, 300ms);
    EXPECT_EQ(readText(*c, stringNode("First")), "opcua: Read request timed out after 300ms");
    EXPECT_EQ(readText(*c, stringNode("Second")), "222");
    EXPECT_EQ(c->State(), ConnState::Connected);
}

TEST(OpcUaClientWire, ServerClosingFailsEveryWaitingCaller) {
    FakeServer server;
    server.hook([](Conn& c, const Received& r) {
        if (!isUserRead(r)) return false;
        c.held.push_back(r);
        // Waits for both reads, so that two callers are in flight when the connection ends.
        if (c.held.size() == 2) ::shutdown(c.fd(), SHUT_RDWR);
        return true;
    });
    auto c = connected(server);
    // Taken after the connect, so losing the connection brings the gauge one below it.
    std::int64_t connectedBefore = gauge("opcua_clients_connected");
    std::int64_t transportBefore = gauge("opcua_errors_transport");
    auto a = std::async(std::launch::async, [&] { return readText(*c, stringNode("A")); });
    auto b = std::async(std::launch::async, [&] { return readText(*c, stringNode("B")); });
    std::string eof = "read tcp " + server.address() + ": EOF";
    EXPECT_EQ(a.get(), eof);
    EXPECT_EQ(b.get(), eof);
    EXPECT_EQ(c->State(), ConnState::Disconnected);
    EXPECT_EQ(gauge("opcua_clients_connected"), connectedBefore - 1);
    // Counted per failed caller: one lost connection with two waiting reads gives 2.
    EXPECT_EQ(gauge("opcua_errors_transport"), transportBefore + 2);
    // Later calls fail at once with the same text; the client does not
    // reconnect by itself.
    EXPECT_EQ(readText(*c, stringNode("A")), eof);
    // Still one accepted connection: the read after the loss did not dial again.
    EXPECT_EQ(server.accepted(), 1);

    // Connect builds a new connection on the same client.
    server.hook(nullptr);
    ASSERT_FALSE(c->Connect());
    EXPECT_EQ(c->State(), ConnState::Connected);
    EXPECT_EQ(server.accepted(), 2);
    // A second Connect on a live client is refused and does not replace the connection.
    EXPECT_EQ(c->Connect().text(), "opcua: client is already connected");
}

TEST(OpcUaClientWire, ErrorMessageEndsTheConnection) {
    FakeServer server;
    server.hook([](Conn& c, const Received& r) {
        if (!isUserRead(r)) return false;
        // The server sends its error message and leaves the socket open, so the client has to act
        // on the message itself.
        c.error(testing::kBadTcpInternalError, "maintenance");
        return true;
    });
    auto c = connected(server);
    EXPECT_EQ(readText(*c, stringNode("A")),
              "opcua: the server ended the connection: An internal error occurred. StatusBadTcpInternalError "
              "(0x80820000) (maintenance)");
    EXPECT_EQ(c->State(), ConnState::Disconnected);
    // The client hangs up: the server's side ends.
    EXPECT_TRUE(server.waitEnded(1));
}

TEST(OpcUaClientWire, ErrorMessageInsteadOfAcknowledge) {
    FakeServer::Options o;
    // No reason is given, so the expected text ends after the status code; the test above shows a
    // reason appended in brackets.
    o.helloError = uatcp::ErrorMessage{0x80800000, std::nullopt};
    FakeServer server(o);
    auto c = newClient(settingsFor(server.url()));
    EXPECT_EQ(c->Connect().text(),
              "opcua: the server ended the connection: The size of the message chunk specified in the header is too "
              "large. StatusBadTcpMessageTooLarge (0x80800000)");
    // Closed and not Disconnected, because the client had not been connected yet.
    EXPECT_EQ(c->State(), ConnState::Closed);
}

// A fault answers one request and says nothing about the connection, so the read after it must
// still work.
TEST(OpcUaClientWire, ServiceFaultsKeepTheConnection) {
    FakeServer server;
    server.set(stringNode("Good"), testing::valueOf(int32(5)));
    server.hook([](Conn& c, const Received& r) {
        // Covers both services: the read of one node name and every write.
        bool faulty = (isUserRead(r) && readNodeName(r) == "Faulty") || r.typeId == msg::WriteRequest::kTypeId;
        if (faulty) c.fault(r, testing::kBadSessionIdInvalid);
        return faulty;
    });
    auto c = connected(server);
    std::int64_t serviceBefore = gauge("opcua_errors_service");
    const std::string fault = "The session id is not valid. StatusBadSessionIdInvalid (0x80250000)";
    EXPECT_EQ(readText(*c, stringNode("Faulty")), "opcua: Read request failed: " + fault);
    std::vector<StatusCode> results;
    EXPECT_EQ(c->Write({WriteValue{stringNode("Good"), 13, testing::valueOf(int32(1))}}, results).text(),
              "opcua: Write request failed: " + fault);
    // One for the failed read and one for the failed write.
    EXPECT_EQ(gauge("opcua_errors_service"), serviceBefore + 2);
    EXPECT_EQ(c->State(), ConnState::Connected);
    EXPECT_EQ(readText(*c, stringNode("Good")), "5");
}

TEST(OpcUaClientWire, AbortChunkFailsOnlyItsRead) {
    FakeServer server;
    server.set(stringNode("Good"), testing::valueOf(int32(5)));
    server.hook([](Conn& c, const Received& r) {
        if (!isUserRead(r) || readNodeName(r) != "Huge") return false;
        // An abort chunk gives up the response to this one request id, so the channel goes on
        // afterwards.
        c.abort(r, testing::kBadResponseTooLarge, "too big");
        return true;
    });
    auto c = connected(server);
    EXPECT_EQ(readText(*c, stringNode("Huge")),
              "opcua: the server aborted the Read response: The response message size exceeds limits set by the "
              "client or server. StatusBadResponseTooLarge (0x80B90000) (too big)");
    EXPECT_EQ(c->State(), ConnState::Connected);
    EXPECT_EQ(readText(*c, stringNode("Good")), "5");
}

TEST(OpcUaClientWire, ChunkedMessagesBothWays) {
    FakeServer::Options o;
    o.ack = uatcp::Acknowledge{0, 8192, 8192, 0, 0};  // the server receives chunks of 8192 bytes at most
    FakeServer server(o);
    std::string longText(30000, 'x');
    // The running alphabet makes a missing or misplaced chunk visible, which 30000 equal letters
    // would hide.
    for (std::size_t i = 0; i < longText.size(); ++i) longText[i] = static_cast<char>('a' + i % 26);
    server.set(stringNode("Long"), testing::valueOf(text(longText)));
    server.set(stringNode("Good"), testing::valueOf(int32(5)));
    server.hook([](Conn& c, const Received& r) {
        if (!isUserRead(r)) return false;
        msg::ReadResponse resp;
        // get is dereferenced unchecked, so a test may read no other nodes than those set above
        // while this hook is in place.
        resp.results.push_back(*c.server().get(stringNode(readNodeName(r))));
        // Limits the reply's chunks to 8192 bytes, so 30000 characters need at least four.
        c.respond(r, resp, 8192);
        return true;
    });

    auto c = connected(server);
    EXPECT_EQ(readText(*c, stringNode("Long")), longText);

    std::string big(20000, 'w');
    WriteValue w{stringNode("Big"), 13, testing::valueOf(text(big))};
    std::vector<StatusCode> results;
    ASSERT_FALSE(c->Write({w}, results));
    EXPECT_EQ(server.get(stringNode("Big")), w.value);
    auto writes = server.received(msg::WriteRequest::kTypeId);
    ASSERT_EQ(writes.size(), 1u);
    std::string letters;
    for (const auto& ch : writes[0].chunks) {
        letters += ch.chunk;
        EXPECT_LE(ch.frame.size(), 8192u);
        // letters already includes this chunk, so size() - 1 is its index: the chunks of one
        // message are numbered without a gap.
        EXPECT_EQ(ch.sequenceNumber, writes[0].chunks[0].sequenceNumber + (letters.size() - 1));
    }
    // Two intermediate chunks and a final one. A frame of 8192 has 24 bytes of headers and room
    // for 8168 of body; 20000 characters need more than 16336 and less than 24504.
    EXPECT_EQ(letters, "CCF");

    // A client that takes responses of 16384 bytes at most refuses the long
    // one and goes on. (The server serves one connection at a time.)
    c->Close();
    ClientSettings small = settingsFor(server.url());
    // Below the 30000 characters of the long value, and well above what the connect sequence and
    // the short read need.
    small.maxMessageSize = 16384;
    auto d = newClient(small);
    ASSERT_FALSE(d->Connect());
    // The limit is announced to the server, but the hook ignores it, so the client must enforce it
    // on what arrives.
    EXPECT_EQ(server.hellos().back().maxMessageSize, 16384u);
    std::string refused = readText(*d, stringNode("Long"));
    // rfind with position 0 tests for a prefix. The number of bytes after it is not compared.
    EXPECT_EQ(refused.rfind("opcua: response of at least ", 0), 0u) << refused;
    EXPECT_NE(refused.find("exceeds our limit of 16384 bytes"), std::string::npos) << refused;
    EXPECT_EQ(d->State(), ConnState::Connected);
    EXPECT_EQ(readText(*d, stringNode("Good")), "5");
}

TEST(OpcUaClientWire, RequestsOverTheServersLimitsStayHere) {
    struct Case {
        std::uint32_t ackLimit;      // Acknowledge's MaxMessageSize
        std::uint32_t sessionLimit;  // CreateSession's MaxRequestMessageSize
        // The smaller of the two applies, and 0 means no limit: {0, 3000} gives 3000, and so does
        // {5000, 3000}. The 6000 characters written below exceed the limit in all four cases.
        std::uint32_t applies;
    } cases[] = {{4000, 0, 4000}, {0, 3000, 3000}, {5000, 3000, 3000}, {3000, 5000, 3000}};
    for (const auto& k : cases) {
        FakeServer::Options o;
        o.ack.maxMessageSize = k.ackLimit;
        o.maxRequestMessageSize = k.sessionLimit;
        FakeServer server(o);
        auto c = connected(server);
        std::vector<StatusCode> results;
        Error err = c->Write({WriteValue{stringNode("Big"), 13, testing::valueOf(text(std::string(6000, 'w')))}}, results);
        std::string limit = "exceeds the server's limit of " + std::to_string(k.applies) + " bytes";
        EXPECT_EQ(err.text().rfind("opcua: request of ", 0), 0u) << err.text();
        EXPECT_NE(err.text().find(limit), std::string::npos) << err.text();
        // The size is checked before sending, so no part of the request reaches the server.
        EXPECT_TRUE(server.received(msg::WriteRequest::kTypeId).empty());
        // Nothing was sent, so the channel goes on.
        EXPECT_FALSE(c->Write({WriteValue{stringNode("Small"), 13, testing::valueOf(int32(1))}}, results));
        EXPECT_EQ(c->State(), ConnState::Connected);
    }
}

// Each case fails a later step of the connect sequence, and the client must undo exactly the steps
// that had succeeded.
TEST(OpcUaClientWire, RefusedConnectLeavesNothingOpen) {
    struct Case {
        std::uint32_t refuse;  // the request answered with a fault
        StatusCode code;
        const char* text;
    } cases[] = {
        {msg::OpenSecureChannelRequest::kTypeId, 0x80550000,
         "opcua: OpenSecureChannel request failed: The security policy does not meet the requirements set by the "
         "server. StatusBadSecurityPolicyRejected (0x80550000)"},
        {msg::CreateSessionRequest::kTypeId, testing::kBadSecurityModeRejected,
         "opcua: CreateSession request failed: The security mode does not meet the requirements set by the server. "
         "StatusBadSecurityModeRejected (0x80540000)"},
        {msg::ActivateSessionRequest::kTypeId, testing::kBadIdentityTokenRejected,
         "opcua: ActivateSession request failed: The user identity token is valid but the server has rejected it. "
         "StatusBadIdentityTokenRejected (0x80210000)"},
        {msg::ReadRequest::kTypeId, testing::kBadNodeIdUnknown,
         "opcua: Read request failed: The node id refers to a node that does not exist in the server address space. "
         "StatusBadNodeIdUnknown (0x80340000)"},
    };
    for (const auto& k : cases) {
        FakeServer server;
        server.hook([&](Conn& c, const Received& r) {
            if (r.typeId != k.refuse) return false;
            c.fault(r, k.code);
            return true;
        });
        std::int64_t connectedBefore = gauge("opcua_clients_connected");
        auto c = newClient(settingsFor(server.url()));
        EXPECT_EQ(c->Connect().text(), k.text);
        EXPECT_EQ(c->State(), ConnState::Closed);
        EXPECT_EQ(gauge("opcua_clients_connected"), connectedBefore);
        EXPECT_TRUE(server.waitEnded(1)) << k.text;
        std::vector<Received> got = server.received();
        ASSERT_FALSE(got.empty());
        // With OpenSecureChannel refused there is no channel to close.
        if (k.refuse != msg::OpenSecureChannelRequest::kTypeId) {
            EXPECT_EQ(got.back().type, uatcp::MessageType::Close) << k.text;
        }
        bool sessionClosed = std::any_of(got.begin(), got.end(),
                                         [](const Received& r) { return r.typeId == msg::CloseSessionRequest::kTypeId; });
        // A session exists once CreateSession has succeeded, so CloseSession is expected when
        // ActivateSession or the namespace array read is refused.
        EXPECT_EQ(sessionClosed, k.refuse != msg::OpenSecureChannelRequest::kTypeId &&
                                     k.refuse != msg::CreateSessionRequest::kTypeId)
            << k.text;
        // Fails in the client with a text of its own, not with the text of the failed connect.
        EXPECT_EQ(readText(*c, stringNode("A")), "opcua: client is not connected");
    }
}

// The answer to the namespace array Read decides whether Connect succeeds.
TEST(OpcUaClientWire, ConnectChecksTheNamespaceArray) {
    Variant list;
    list.type = BuiltinType::String;
    // isArray separates this value from the single string in the second case, which is refused
    // although its text is the same as the first entry here.
    list.isArray = true;
    list.values = {UaString{"http://opcfoundation.org/UA/"}, UaString{"urn:tarnel:other"}};
    DataValue unknown;
    unknown.status = testing::kBadNodeIdUnknown;
    struct Case {
        // These replace the results of the server's answer: a good list, a single string, a
        // number, a bad status and no result at all.
        std::vector<DataValue> results;
        const char* text;  // empty: connects
    } cases[] = {
        {{testing::valueOf(list)}, ""},
        {{testing::valueOf(text("http://opcfoundation.org/UA/"))},
         "opcua: the server's namespace array is not a list of strings"},
        {{testing::valueOf(int32(0))}, "opcua: the server's namespace array is not a list of strings"},
        {{unknown},
         "opcua: reading the namespace array failed: The node id refers to a node that does not exist in the server "
         "address space. StatusBadNodeIdUnknown (0x80340000)"},
        {{}, "opcua: the server returned no namespace array"},
    };
    for (const auto& k : cases) {
        FakeServer server;
        server.hook([&](Conn& c, const Received& r) {
            if (r.typeId != msg::ReadRequest::kTypeId) return false;
            auto req = r.as<msg::ReadRequest>();
            // Other reads are left to the server's normal answer.
            if (req.nodesToRead.empty() || req.nodesToRead[0].nodeId != NodeId::numericId(2255)) return false;
            msg::ReadResponse resp;
            resp.results = k.results;
            c.respond(r, resp);
            return true;
        });
        auto c = newClient(settingsFor(server.url()));
        EXPECT_EQ(c->Connect().text(), k.text);
        // An empty text means that no error is expected, and then *k.text is the terminating zero
        // and counts as false.
        EXPECT_EQ(c->State(), *k.text ? ConnState::Closed : ConnState::Connected) << k.text;
        // Close reports no error even after a failed Connect.
        EXPECT_FALSE(c->Close());
        EXPECT_TRUE(server.waitEnded(1)) << k.text;
        // A bad answer is not asked for again.
        EXPECT_EQ(server.received(msg::ReadRequest::kTypeId).size(), 1u) << k.text;
    }
}

// In the first case the encrypted endpoint comes first and has an anonymous policy as well, but
// the one of the endpoint without security is taken, since that is how this client connects.
// Without an anonymous policy the id falls back to Anonymous.
TEST(OpcUaClientWire, EndpointListGivesTheAnonymousPolicy) {
    const char* basic = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
    struct Case {
        std::vector<msg::EndpointDescription> endpoints;
        const char* policy;
    } cases[] = {
        {{testing::endpoint(3, basic, {testing::tokenPolicy("anon-encrypted", msg::kTokenAnonymous)}),
          testing::endpoint(1, kSecurityPolicyNone, {testing::tokenPolicy("user", msg::kTokenUserName),
                                                     testing::tokenPolicy("open", msg::kTokenAnonymous)})},
         "open"},
        {{testing::endpoint(1, kSecurityPolicyNone, {testing::tokenPolicy("user", msg::kTokenUserName)})},
         "Anonymous"},
    };
    for (const auto& k : cases) {
        FakeServer::Options o;
        o.endpoints = k.endpoints;
        FakeServer server(o);
        auto c = connected(server);
        auto activate = server.received(msg::ActivateSessionRequest::kTypeId);
        ASSERT_EQ(activate.size(), 1u);
        EXPECT_EQ(activate[0].as<msg::ActivateSessionRequest>().userIdentityToken, msg::anonymousToken(k.policy));
    }
}

TEST(OpcUaClientWire, SchemesSettingsAndUnreachableServers) {
    std::unique_ptr<Client> c;
    // An unsupported scheme passes NewClient and is refused by Connect, while a URL without a
    // scheme separator is refused by NewClient already.
    ASSERT_FALSE(NewClient(settingsFor("http://127.0.0.1:1/"), c));
    EXPECT_EQ(c->Connect().text(),
              "opcua: unsupported URL scheme \"http\" in \"http://127.0.0.1:1/\" (only opc.tcp is supported)");
    EXPECT_EQ(c->State(), ConnState::Closed);

    EXPECT_EQ(NewClient(settingsFor("127.0.0.1:4840"), c).text(),
              "opcua: malformed endpoint URL \"127.0.0.1:4840\": missing \"://\" after the scheme");
    // Security settings that cannot go together are refused before anything is sent.
    struct Refused {
        std::string policy;
        SecurityMode mode;
        std::string user, password;
        // Set in the cases that fail for another reason, so that the missing store is not what
        // gets reported.
        bool pki;
        std::string text;
    };
    const Refused refused[] = {
        {"None", SecurityMode::Sign, "", "", true, "opcua: security policy None does not go with security mode Sign"},
        {"Basic256Sha256", SecurityMode::None, "", "", true,
         "opcua: security policy Basic256Sha256 does not go with security mode None"},
        {"Basic256", SecurityMode::Sign, "", "", true, "opcua: unknown security policy Basic256"},
        {"Basic256Sha256", static_cast<SecurityMode>(7), "", "", true,
         "opcua: message security mode 7 is not supported (only None 1, Sign 2, SignAndEncrypt 3)"},
        {"None", SecurityMode::None, "", "secret", true, "opcua: a password needs a user name"},
        {"Basic256Sha256", SecurityMode::Sign, "", "", false,
         "opcua: security and user logins need a certificate store"},
        {"None", SecurityMode::None, "alice", "secret", false,
         "opcua: security and user logins need a certificate store"},
    };
    for (const auto& r : refused) {
        ClientSettings s = settingsFor("opc.tcp://127.0.0.1:4840");
        s.securityPolicy = r.policy;
        s.securityMode = r.mode;
        s.username = r.user;
        s.password = security::SecretString(r.password);
        // Without this the store stays unset, which the last two cases rely on.
        if (r.pki) s.pki = std::make_shared<security::PkiStore>(security::PkiSettings{});
        EXPECT_EQ(NewClient(s, c).text(), r.text) << r.policy;
    }

    // Nothing listens on this port, so the system refuses the connection at once and no time-out
    // is involved.
    const std::string address = "127.0.0.1:" + std::to_string(tarnel::testing::unusedLoopbackPort());
    // The upper-case scheme is accepted: the call gets as far as dialling.
    ASSERT_FALSE(NewClient(settingsFor("OPC.TCP://" + address), c));
    EXPECT_EQ(c->Connect().text(), "dial tcp " + address + ": connect: Connection refused");
    EXPECT_EQ(c->State(), ConnState::Closed);
}

TEST(OpcUaClientWire, SilentHelloTimesOut) {
    FakeServer::Options o;
    o.silentHello = true;
    FakeServer server(o);
    auto c = newClient(settingsFor(server.url(), 300ms));
    // The request time-out of 300 ms limits the wait for the Acknowledge, not the connect time-out
    // of 2 s.
    EXPECT_EQ(c->Connect().text(), "opcua: Hello request timed out after 300ms");
    EXPECT_EQ(c->State(), ConnState::Closed);
    EXPECT_TRUE(server.waitEnded(1));
}

TEST(OpcUaClientWire, RenewsTheChannelTokenBeforeItExpires) {
    FakeServer::Options o;
    // The renewal comes at three quarters of the lifetime the server grants, not of the hour the
    // client asks for.
    o.revisedLifetime = 400;  // renewed after 300 ms
    FakeServer server(o);
    server.set(stringNode("A"), testing::valueOf(int32(1)));
    auto c = connected(server);
    ASSERT_TRUE(server.waitFor([](const std::vector<Received>& rs) {
        return std::any_of(rs.begin(), rs.end(), [](const Received& r) {
            // The first open request is of type Issue, so the type has to be checked to find the
            // renewal.
            return r.typeId == msg::OpenSecureChannelRequest::kTypeId &&
                   r.as<msg::OpenSecureChannelRequest>().requestType == msg::kRenew;
        });
    }));
    auto opens = server.received(msg::OpenSecureChannelRequest::kTypeId);
    // Index 0 is the request that opened the channel; waitFor has made sure that index 1 exists.
    const Received& renew = opens.at(1);
    EXPECT_EQ(renew.type, uatcp::MessageType::Open);
    // A renewal names the existing channel, where the first request had channel id 0.
    EXPECT_EQ(renew.chunks[0].channelId, 7u);
    EXPECT_EQ(renew.chunks[0].asymmetric.policyUri, kSecurityPolicyNone);
    EXPECT_EQ(renew.as<msg::OpenSecureChannelRequest>().requestedLifetime, 3'600'000u);
    // Requests after the renewal carry the new token.
    ASSERT_TRUE(eventually([&] {
        if (readText(*c, stringNode("A")) != "1") return false;
        // A read may still go out under the old token, so this is polled. It accepts 2 or more,
        // because further renewals can follow while it waits.
        return server.received(msg::ReadRequest::kTypeId).back().chunks[0].tokenId >= 2;
    }));
    EXPECT_EQ(c->State(), ConnState::Connected);
}

TEST(OpcUaClientWire, KeepAliveReadsAndFindsASilentServer) {
    FakeServer server;
    // Set by the test and read by the hook on the server's side, hence atomic.
    std::atomic<bool> silent{false};
    server.hook([&](Conn&, const Received& r) {
        // Leaves just the probes of node 2259 unanswered, so the connect sequence is not
        // disturbed.
        return silent && r.typeId == msg::ReadRequest::kTypeId &&
               r.as<msg::ReadRequest>().nodesToRead.at(0).nodeId == NodeId::numericId(2259);
    });
    ClientSettings s = settingsFor(server.url(), 300ms);
    s.keepAliveInterval = 100ms;
    auto c = newClient(s);
    ASSERT_FALSE(c->Connect());
    auto probes = [&] {
        int n = 0;
        // The namespace array read is of the same type, so the probes are picked out by node id.
        for (const auto& r : server.received(msg::ReadRequest::kTypeId)) {
            auto req = r.as<msg::ReadRequest>();
            if (req.nodesToRead.at(0).nodeId == NodeId::numericId(2259)) {
                EXPECT_EQ(req.nodesToRead[0].attributeId, 13u);
                ++n;
            }
        }
        return n;
    };
    // Two answered probes show that the keep-alive repeats and that an answer keeps the
    // connection, before the server falls silent.
    ASSERT_TRUE(eventually([&] { return probes() >= 2; }));
    EXPECT_EQ(c->State(), ConnState::Connected);

    silent = true;
    // Unlike an ordinary read, a probe that times out loses the connection.
    ASSERT_TRUE(eventually([&] { return c->State() == ConnState::Disconnected; }));
    // The read is not sent; it fails with the reason for which the connection was lost.
    EXPECT_EQ(readText(*c, stringNode("A")), "opcua: keep-alive Read request timed out after 300ms");
}

TEST(OpcUaClientWire, CloseWhileReadsWait) {
    FakeServer server;
    server.hook([](Conn&, const Received& r) { return isUserRead(r); });
    auto c = connected(server);
    auto a = std::async(std::launch::async, [&] { return readText(*c, stringNode("A")); });
    // Close must find a read that is already waiting; without this it could run before the read
    // was sent.
    ASSERT_TRUE(server.waitFor([](const std::vector<Received>& rs) { return std::any_of(rs.begin(), rs.end(), isUserRead); }));
    ASSERT_FALSE(c->Close());
    // The waiting read is woken by Close and does not run into its 2 s limit.
    EXPECT_EQ(a.get(), "opcua: client closed");
    EXPECT_EQ(c->State(), ConnState::Closed);
    EXPECT_EQ(readText(*c, stringNode("A")), "opcua: client closed");
    // A second Close reports no error.
    EXPECT_FALSE(c->Close());
    EXPECT_TRUE(server.waitEnded(1));
}

// An OpenSecureChannel reply whose security header names no policy, or
// another one: the connect fails with a text that says what arrived.
TEST(OpcUaClientWire, OpenReplyWithAnotherPolicyIsNamed) {
    struct Case {
        std::optional<std::string> policy;
        const char* text;
    } cases[] = {
        {std::nullopt, "opcua: the server answered with no security policy (a null policy URI)"},
        {std::string("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"),
         "opcua: the server answered with security policy "
         "\"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256\""},
        {std::string(""), "opcua: the server answered with security policy \"\""},
    };
    for (const auto& k : cases) {
        FakeServer server;
        server.hook([&](Conn& c, const Received& r) {
            // Takes over the answer to OpenSecureChannel, the first request on the connection.
            if (r.type != uatcp::MessageType::Open) return false;
            // The reply's chunk built by hand: the security header as the
            // case says, then a well-formed OpenSecureChannel response.
            msg::OpenSecureChannelResponse resp;
            // Handle, channel and request id match the request, so the policy is the one thing the
            // client can object to.
            resp.header.requestHandle = r.requestHandle;
            resp.securityToken.channelId = c.channelId;
            resp.securityToken.tokenId = 1;
            resp.securityToken.revisedLifetime = 600000;
            resp.serverNonce = ByteString{std::string()};
            Bytes out;
            // The size is not known yet: 0 is written here and replaced at offset 4 once the chunk
            // is complete.
            uatcp::writeHeader(out, uatcp::MessageType::Open, 'F', 0);
            Writer w(out);
            w.u32(c.channelId);
            // A policy of nullopt is written as a null string and an empty one as a string of
            // length 0; the expected texts tell the two apart.
            w.string(k.policy);
            w.i32(-1);  // no sender certificate
            w.i32(-1);  // no receiver thumbprint
            w.u32(c.sequence);
            w.u32(r.requestId);
            w.bytes(msg::encodeBody(resp));
            w.patchU32(4, static_cast<std::uint32_t>(out.size()));
            c.send(out);
            return true;
        });
        auto c = newClient(settingsFor(server.url()));
        const std::string got = c->Connect().text();
        EXPECT_EQ(got, k.text);
        // Keeps the null policy from being printed as if it were a name.
        EXPECT_EQ(got.find("(null)"), std::string::npos) << got;
        EXPECT_EQ(c->State(), ConnState::Closed);
    }
}

TEST(OpcUaClientWire, ProtocolViolationsLoseTheConnection) {
    struct Case {
        const char* name;
        // Sends the faulty message and returns the text the client must report, because some texts
        // depend on the connection's numbers.
        std::function<std::string(Conn&, const Received&)> send;  // gives the expected text
    } cases[] = {
        {"another channel",
         [](Conn& c, const Received& r) {
             c.channelId = 8;
             c.fault(r, 0x80000000);
             return std::string("opcua: message for secure channel 8 on channel 7");
         }},
        {"a gap in the sequence",
         [](Conn& c, const Received& r) {
             // c.sequence is the next number to send, so the last one sent is one less. After
             // adding 5 the fault carries last + 6: with 4 sent last, 10 arrives where 5 was due.
             std::uint32_t last = c.sequence - 1;
             c.sequence += 5;
             c.fault(r, 0x80000000);
             return "opcua: sequence number " + std::to_string(last + 6) + " does not follow " + std::to_string(last);
         }},
        {"an Acknowledge",
         [](Conn& c, const Received&) {
             c.send(uatcp::encode(uatcp::Acknowledge{0, 8192, 8192, 0, 0}));
             return std::string("opcua: unexpected ACK message from the server");
         }},
        {"a chunk over our receive buffer",
         [](Conn& c, const Received&) {
             // The size field reads 0x00010001 = 65537, one over the buffer. Only the header is
             // sent, so the client must refuse on the size without waiting for a body.
             c.send(hex("4D 53 47 46  01 00 01 00"));
             return std::string("opcua: MSG message of 65537 bytes exceeds the receive buffer of 65536 bytes");
         }},
        {"an unknown message type",
         [](Conn& c, const Received&) {
             // 58 is the letter X and the size of 8 is the header alone, so nothing but the type
             // is wrong.
             c.send(hex("58 58 58 46  08 00 00 00"));
             return std::string("opcua: unknown message type \"XXX\"");
         }},
        {"a body that is not a response",
         [](Conn& c, const Received& r) {
             Bytes out;
             // The chunk itself is well formed, but its body stops inside the 4-byte type id. So
             // the read fails and the channel is not affected.
             c.appendChunk(out, 'F', r.requestId, hex("01 00 7A"));
             c.send(out);
             return std::string("opcua: malformed Read response: decoding: unexpected end of data");
         }},
    };
    for (const auto& k : cases) {
        FakeServer server;
        // Carries the expected text from the hook to the test. It can be set once, which fits the
        // single user read of each case.
        std::promise<std::string> expected;
        server.hook([&](Conn& c, const Received& r) {
            if (!isUserRead(r)) return false;
            expected.set_value(k.send(c, r));
            return true;
        });
        auto c = connected(server);
        std::string got = readText(*c, stringNode("A"));
        // Waits until the hook has stored the text, which happens after the message is sent, so
        // the client may have failed by then.
        std::string want = expected.get_future().get();
        EXPECT_EQ(got, want) << k.name;
        // The last case breaks one response and not the protocol, so the connection must survive
        // it.
        if (std::string(k.name) != "a body that is not a response") {
            EXPECT_EQ(c->State(), ConnState::Disconnected) << k.name;
            EXPECT_TRUE(server.waitEnded(1)) << k.name;
        } else {
            EXPECT_EQ(c->State(), ConnState::Connected) << k.name;
        }
    }
}

}  // namespace
}  // namespace tarnel::opcua
