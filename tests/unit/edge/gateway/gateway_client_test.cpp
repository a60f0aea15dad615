// The gateway client against a scripted HTTP server on 127.0.0.1.
#include "gateway_test_support.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace tarnel::edge {
namespace {

namespace json = boost::json;
using namespace testing;
using namespace std::chrono_literals;

// Ignores the request's index, so the reply depends on the request alone.
ScriptedReply likeTheGateway(const SeenRequest& request, std::size_t) { return gatewayLikeReply(request); }

// Client and server in a test share this one io_context, so calls make progress only while the
// test runs it. Each test gets a new fixture, and the io_context outlives the clients and servers
// declared in the test body.
class GatewayClientTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
};

TEST_F(GatewayClientTest, ConnectReadAndWriteCarryTheirBodiesAndTheToken) {
    ScriptedHttpServer server(io, likeTheGateway);
    GatewayClient client(io, targetOf(server, "s3cr3t"));

    // An empty optional means that the handler has not been called yet, which is what the runUntil
    // conditions look at. The handlers capture these by reference, so they have to stay alive
    // until each call has ended.
    std::optional<ConnectOutcome> connected;
    std::optional<ReadOutcome> read;
    std::optional<WriteOutcome> written;
    const std::string connectBody = R"({"protocol":"modbus","ip":"127.0.0.1","port":5020,"slave_id":1})";
    client.connect(connectBody, [&](ConnectOutcome o) { connected = std::move(o); });
    // An ASSERT is needed here: the next lines dereference the optional, which would be empty if
    // the wait had failed.
    ASSERT_TRUE(runUntil(io, [&] { return connected.has_value(); }));
    ASSERT_EQ(connected->error.status, CallStatus::ok) << connected->error.text;
    EXPECT_EQ(connected->connectionId, "c1");

    // The quotes and the backslash in the third address show that the client escapes addresses
    // when it builds the JSON body; the parsed request is compared further down.
    const std::vector<std::string> addresses = {"hr:0", "hr-float:2", "odd \"name\"\\"};
    client.readMany(connected->connectionId, addresses, [&](ReadOutcome o) { read = std::move(o); });
    ASSERT_TRUE(runUntil(io, [&] { return read.has_value(); }));
    ASSERT_EQ(read->error.status, CallStatus::ok) << read->error.text;
    ASSERT_EQ(read->items.size(), 3u);
    // The scripted answer gives an address its position in the list, counted from 0, so the third
    // one reads 2.
    EXPECT_EQ(read->items[2].value, json::value(2));
    EXPECT_EQ(read->items[2].datatype, "int");

    client.writeMany("c1", {{"hr:0", 5}, {"coil:1", true}}, [&](WriteOutcome o) { written = std::move(o); });
    ASSERT_TRUE(runUntil(io, [&] { return written.has_value(); }));
    ASSERT_EQ(written->error.status, CallStatus::ok) << written->error.text;
    EXPECT_EQ(written->items, (std::vector<std::string>{"", ""}));

    ASSERT_EQ(server.requests.size(), 3u);
    const char* targets[] = {"/connect", "/read", "/write"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& seen = server.requests[i];
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, targets[i]);
        EXPECT_EQ(seen.authorization, "Bearer s3cr3t");
        EXPECT_EQ(seen.contentType, "application/json");
        // The port is known only at run time and has to be part of the Host header.
        EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(server.port()));
    }
    // The connect body is the caller's own text and must arrive unchanged. The client builds the
    // read and write bodies itself, so those are compared as parsed JSON, where key order and
    // spacing do not matter.
    EXPECT_EQ(server.requests[0].body, connectBody);
    EXPECT_EQ(json::parse(server.requests[1].body),
              json::parse(R"({"connection_id":"c1","addresses":["hr:0","hr-float:2","odd \"name\"\\"]})"));
    EXPECT_EQ(json::parse(server.requests[2].body),
              json::parse(R"({"connection_id":"c1","writes":[{"address":"hr:0","value":5},{"address":"coil:1","value":true}]})"));
}

TEST_F(GatewayClientTest, OneKeptAliveConnectionCarriesEveryCallInTheOrderMade) {
    ScriptedHttpServer server(io, likeTheGateway);
    GatewayClient client(io, targetOf(server));

    // All queued before the io_context runs: they go out one by one, in order.
    std::vector<std::string> finished;
    client.connect("{}", [&](ConnectOutcome o) { finished.push_back("connect " + o.connectionId); });
    // The reads ask for 1, 2, 3 and 4 addresses, so the item counts noted in finished reveal any
    // change of order.
    for (int i = 1; i <= 4; ++i) {
        client.readMany("c1", std::vector<std::string>(static_cast<std::size_t>(i), "hr:0"),
                        [&finished](ReadOutcome o) { finished.push_back("read " + std::to_string(o.items.size())); });
    }
    client.writeMany("c1", {{"hr:0", 1}}, [&](WriteOutcome o) { finished.push_back("write " + std::to_string(o.items.size())); });
    client.readMany("c1", {"hr:5"}, [&](ReadOutcome o) { finished.push_back("read " + std::to_string(o.items.size())); });
    ASSERT_TRUE(runUntil(io, [&] { return finished.size() == 7; }));

    EXPECT_EQ(finished, (std::vector<std::string>{"connect c1", "read 1", "read 2", "read 3", "read 4", "write 1", "read 1"}));
    // One accepted connection for seven requests shows that it was kept alive; the connection
    // index of each request is checked below as well.
    EXPECT_EQ(server.accepted, 1);
    ASSERT_EQ(server.requests.size(), 7u);
    // Index 5 is the write: the connect is 0 and the four reads are 1 to 4. The server therefore
    // saw the calls in the order made, not just the handlers.
    EXPECT_EQ(server.requests[5].target, "/write");
    for (const auto& seen : server.requests) {
        EXPECT_EQ(seen.connection, 0);
        EXPECT_EQ(seen.authorization, "");  // no token: no Authorization header
    }
}

// The gateway closes the kept-alive connection after reading the request
// and before answering: /connect and /read go out again on a fresh
// connection, /write is reported unreachable and not sent again.
TEST_F(GatewayClientTest, AConnectionLostBeforeTheAnswerResendsReadsButNeverWrites) {
    // Each call starts one kind of request and passes on only its error, so a single loop can test
    // all three. The resent flag says whether the server should see the request a second time.
    struct Case {
        const char* name;
        std::function<void(GatewayClient&, std::function<void(CallError)>)> call;
        const char* target;
        bool resent;
    };
    // A read or connect may be repeated, but a write may not: once the request has been read, the
    // client cannot tell whether the value reached the device, and sending it again could write it
    // twice.
    const Case cases[] = {
        {"connect", [](GatewayClient& c, auto done) { c.connect("{}", [done](ConnectOutcome o) { done(o.error); }); },
         "/connect", true},
        {"read", [](GatewayClient& c, auto done) { c.readMany("c1", {"hr:0", "hr:1"}, [done](ReadOutcome o) { done(o.error); }); },
         "/read", true},
        {"write", [](GatewayClient& c, auto done) { c.writeMany("c1", {{"hr:0", 7}}, [done](WriteOutcome o) { done(o.error); }); },
         "/write", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Request 0 opens the connection; request 1, the one tested, finds it closed.
        ScriptedHttpServer server(io, [](const SeenRequest& request, std::size_t index) {
            // The index counts requests over all connections of this server. A resent request is
            // therefore number 2 and gets a normal answer, although it is the first on its
            // connection.
            if (index == 1) return ScriptedReply{ReplyAction::closeWithoutAnswer, 0, ""};
            return gatewayLikeReply(request);
        });
        GatewayClient client(io, targetOf(server));
        std::optional<CallError> first;
        std::optional<CallError> tested;
        // This read becomes request 0 and leaves a kept-alive connection behind. The tested call
        // is queued right after it and is sent on that same connection.
        client.readMany("c1", {"hr:9"}, [&](ReadOutcome o) { first = o.error; });
        c.call(client, [&](CallError e) { tested = e; });
        // Waiting for the second call is enough, because calls end in the order made and first is
        // set by then.
        ASSERT_TRUE(runUntil(io, [&] { return tested.has_value(); }));
        EXPECT_EQ(first->status, CallStatus::ok);
        ASSERT_GE(server.requests.size(), 2u);
        EXPECT_EQ(server.requests[1].target, c.target);
        // With a resend there are three requests: the opening read, the lost one and its repeat. A
        // lost write leaves it at two.
        EXPECT_EQ(server.requests.size(), c.resent ? 3u : 2u);
        if (c.resent) {
            EXPECT_EQ(tested->status, CallStatus::ok) << tested->text;
            EXPECT_EQ(server.accepted, 2);
            ASSERT_EQ(server.requests.size(), 3u);
            EXPECT_EQ(server.requests[2].connection, 1);
            EXPECT_EQ(server.requests[2].body, server.requests[1].body);
        } else {
            EXPECT_EQ(tested->status, CallStatus::unreachable);
            EXPECT_NE(tested->text.find("not sent again"), std::string::npos) << tested->text;
            // The next write goes out once, on a fresh connection.
            std::optional<CallError> next;
            c.call(client, [&](CallError e) { next = e; });
            ASSERT_TRUE(runUntil(io, [&] { return next.has_value(); }));
            EXPECT_EQ(next->status, CallStatus::ok) << next->text;
            // The opening read, the lost write and this write make three. A late repeat of the
            // lost write would make four.
            ASSERT_EQ(server.requests.size(), 3u);
            EXPECT_EQ(server.requests[2].target, c.target);
            EXPECT_EQ(server.requests[2].connection, 1);
            EXPECT_EQ(server.accepted, 2);
        }
    }
}

// The resend seen above applies to a reused connection. Here the lost request was the first on its
// connection, so the loss is final, and a gateway that drops each request does not cause a chain
// of new attempts.
TEST_F(GatewayClientTest, AFreshConnectionLostBeforeTheAnswerIsNotRetried) {
    ScriptedHttpServer server(io, [](const SeenRequest&, std::size_t) {
        return ScriptedReply{ReplyAction::closeWithoutAnswer, 0, ""};
    });
    GatewayClient client(io, targetOf(server));
    std::optional<ReadOutcome> read;
    client.readMany("c1", {"hr:0"}, [&](ReadOutcome o) { read = std::move(o); });
    ASSERT_TRUE(runUntil(io, [&] { return read.has_value(); }));
    EXPECT_EQ(read->error.status, CallStatus::unreachable);
    // No HTTP answer arrived, so the status code stays 0.
    EXPECT_EQ(read->error.httpStatus, 0);
    // The script closes on each request, so a retry would show up here as a second one.
    EXPECT_EQ(server.requests.size(), 1u);
}

// The gateway closed the idle kept-alive connection between two calls: the
// write goes out once, on a fresh connection.
TEST_F(GatewayClientTest, AnIdleConnectionTheGatewayClosedIsReplacedBeforeAWrite) {
    ScriptedHttpServer server(io, [](const SeenRequest& request, std::size_t index) {
        auto reply = gatewayLikeReply(request);
        // Only the first answer closes the connection; the write arrives as index 1 and is
        // answered normally.
        if (index == 0) reply.action = ReplyAction::answerThenClose;
        return reply;
    });
    GatewayClient client(io, targetOf(server));
    std::optional<ReadOutcome> read;
    client.readMany("c1", {"hr:0"}, [&](ReadOutcome o) { read = std::move(o); });
    // Waiting for the close as well as the answer fixes the order. If the write were made earlier,
    // it could go out on the old connection and be lost there, which ends as unreachable, as in
    // the write case further up.
    ASSERT_TRUE(runUntil(io, [&] { return read.has_value() && server.closed == 1; }));
    ASSERT_EQ(read->error.status, CallStatus::ok);

    std::optional<WriteOutcome> written;
    client.writeMany("c1", {{"hr:0", 3}}, [&](WriteOutcome o) { written = std::move(o); });
    ASSERT_TRUE(runUntil(io, [&] { return written.has_value(); }));
    EXPECT_EQ(written->error.status, CallStatus::ok) << written->error.text;
    // One write and two accepted connections: the dead connection was replaced before the write
    // was sent, not after a failed attempt.
    EXPECT_EQ(countTarget(server, "/write"), 1);
    EXPECT_EQ(server.accepted, 2);
}

TEST_F(GatewayClientTest, StatusesAndMalformedAnswersMapToTheirOutcome) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        CallStatus status;
        int httpStatus;
        const char* text;
    };
    const Case cases[] = {
        {"unknown id", {ReplyAction::answer, 404, R"({"value":null,"datatype":"","error":"connection 'c1' not found or has been disconnected"})" "\n"},
         CallStatus::unknownId, 404, "connection 'c1' not found or has been disconnected"},
        {"device failure", {ReplyAction::answer, 500, R"({"value":null,"datatype":"","error":"failed to read: i/o timeout"})" "\n"},
         CallStatus::refused, 500, "failed to read: i/o timeout"},
        {"no token", {ReplyAction::answer, 401, "Unauthorized"}, CallStatus::refused, 401, "HTTP 401"},
        {"malformed JSON", {ReplyAction::answer, 200, R"({"results":[{"value":1,"datatype":"int"},)"}, CallStatus::refused, 200,
         "not JSON"},
        {"wrong count", {ReplyAction::answer, 200, R"({"results":[{"value":1,"datatype":"int"}]})" "\n"}, CallStatus::refused,
         200, "answered 1 results for 2 addresses"},
    };
    // The server's script holds a reference to next, so assigning it changes the following answer
    // while server, client and connection stay the same. It has to be set before the call is made.
    ScriptedReply next;
    ScriptedHttpServer server(io, [&next](const SeenRequest&, std::size_t) { return next; });
    GatewayClient client(io, targetOf(server));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next = c.reply;
        std::optional<ReadOutcome> read;
        client.readMany("c1", {"hr:0", "hr:1"}, [&](ReadOutcome o) { read = std::move(o); });
        ASSERT_TRUE(runUntil(io, [&] { return read.has_value(); }));
        EXPECT_EQ(read->error.status, c.status);
        EXPECT_EQ(read->error.httpStatus, c.httpStatus);
        EXPECT_NE(read->error.text.find(c.text), std::string::npos) << read->error.text;
        EXPECT_TRUE(read->items.empty());
    }
    EXPECT_EQ(server.accepted, 1);  // a refusal leaves the connection in use

    // A write maps a 404 with an error text the same way as a read, though the body has a
    // different shape.
    next = {ReplyAction::answer, 404, R"({"status":"error","error":"connection 'c1' not found or has been disconnected"})" "\n"};
    std::optional<WriteOutcome> written;
    client.writeMany("c1", {{"hr:0", 1}}, [&](WriteOutcome o) { written = std::move(o); });
    ASSERT_TRUE(runUntil(io, [&] { return written.has_value(); }));
    EXPECT_EQ(written->error.status, CallStatus::unknownId);
    EXPECT_EQ(written->error.text, "connection 'c1' not found or has been disconnected");
}

TEST_F(GatewayClientTest, AGatewayThatNeverAnswersIsUnreachableAfterTheTimeout) {
    ScriptedHttpServer server(io, [](const SeenRequest& request, std::size_t index) {
        if (index == 0) return ScriptedReply{ReplyAction::neverAnswer, 0, ""};
        return gatewayLikeReply(request);
    });
    // The expected error text further down quotes these 300 ms, so both have to change together.
    GatewayClient client(io, targetOf(server, "", 300ms));
    std::optional<ReadOutcome> first;
    std::optional<ReadOutcome> second;
    client.readMany("c1", {"hr:0"}, [&](ReadOutcome o) { first = std::move(o); });
    // Queued at the same moment as the first call, which uses up the full 300 ms. If the deadline
    // ran from queueing rather than from the call's turn, this one would have expired too.
    client.readMany("c1", {"hr:1"}, [&](ReadOutcome o) { second = std::move(o); });
    ASSERT_TRUE(runUntil(io, [&] { return second.has_value(); }));
    EXPECT_EQ(first->error.status, CallStatus::unreachable);
    EXPECT_EQ(first->error.text, "no answer within 300 ms");
    // The call queued behind it has its own deadline and a fresh connection.
    EXPECT_EQ(second->error.status, CallStatus::ok) << second->error.text;
    // The connection that timed out is not used again: an answer arriving late on it could be
    // taken for the answer to the second request.
    EXPECT_EQ(server.accepted, 2);
}

TEST_F(GatewayClientTest, AClosedPortIsUnreachable) {
    unsigned short port = 0;
    {
        // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
        // so nothing listens on that port when the client connects.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    GatewayClient client(io, GatewayTarget{"http://127.0.0.1:" + std::to_string(port), "", "", 5000ms});
    std::optional<ConnectOutcome> connected;
    client.connect("{}", [&](ConnectOutcome o) { connected = std::move(o); });
    ASSERT_TRUE(runUntil(io, [&] { return connected.has_value(); }));
    EXPECT_EQ(connected->error.status, CallStatus::unreachable);
    EXPECT_NE(connected->error.text.find("connect to 127.0.0.1:"), std::string::npos) << connected->error.text;
    EXPECT_NE(connected->error.text.find("refused"), std::string::npos) << connected->error.text;
}

TEST_F(GatewayClientTest, AnUnusableUrlFailsEachCall) {
    // The path after the port makes this URL unusable. The constructor accepts it all the same,
    // and the problem reaches the caller through the handler of each call, with the text that
    // checkGatewayUrl gives.
    GatewayClient client(io, GatewayTarget{"http://127.0.0.1:9600/api", "", "", 5000ms});
    std::optional<ReadOutcome> read;
    client.readMany("c1", {"hr:0"}, [&](ReadOutcome o) { read = std::move(o); });
    ASSERT_TRUE(runUntil(io, [&] { return read.has_value(); }));
    EXPECT_EQ(read->error.status, CallStatus::unreachable);
    EXPECT_EQ(read->error.text, checkGatewayUrl("http://127.0.0.1:9600/api"));
}

TEST_F(GatewayClientTest, TenThousandAddressesInOneExchange) {
    ScriptedHttpServer server(io, likeTheGateway);
    GatewayClient client(io, targetOf(server));
    std::vector<std::string> addresses;
    for (int i = 0; i < 10000; ++i) addresses.push_back("hr:" + std::to_string(i));
    std::optional<ReadOutcome> read;
    client.readMany("c1", addresses, [&](ReadOutcome o) { read = std::move(o); });
    ASSERT_TRUE(runUntil(io, [&] { return read.has_value(); }));
    ASSERT_EQ(read->error.status, CallStatus::ok) << read->error.text;
    ASSERT_EQ(read->items.size(), 10000u);
    // Samples every 999th item, from 0 to 9990. Each value equals its index, so a lost or shifted
    // result shows up.
    for (std::size_t i = 0; i < read->items.size(); i += 999) EXPECT_EQ(read->items[i].value, json::value(i));
    // The first request holds all 10000 addresses, so the client did not split the call.
    EXPECT_EQ(json::parse(server.requests[0].body).at("addresses").as_array().size(), 10000u);
}

TEST_F(GatewayClientTest, DestroyingTheClientEndsItsPendingCallsInOrder) {
    ScriptedHttpServer server(io, [](const SeenRequest&, std::size_t) {
        return ScriptedReply{ReplyAction::neverAnswer, 0, ""};
    });
    // Declared outside the block because the handlers run after the client is gone and still write
    // to it.
    std::vector<std::pair<int, CallError>> ended;
    {
        GatewayClient client(io, targetOf(server));
        client.readMany("c1", {"hr:0"}, [&](ReadOutcome o) { ended.emplace_back(0, o.error); });
        client.writeMany("c1", {{"hr:0", 1}}, [&](WriteOutcome o) { ended.emplace_back(1, o.error); });
        client.connect("{}", [&](ConnectOutcome o) { ended.emplace_back(2, o.error); });
        // At this point the read has been sent and waits for its answer, while the write and the
        // connect are still queued. Destruction thus meets both kinds of pending call.
        ASSERT_TRUE(runUntil(io, [&] { return server.requests.size() == 1; }));
    }
    EXPECT_TRUE(ended.empty());  // nothing runs inside the destructor
    // The handlers run once the io_context runs again, so it has to outlive the client for callers
    // to hear of the end of their calls.
    ASSERT_TRUE(runUntil(io, [&] { return ended.size() == 3; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ended[static_cast<std::size_t>(i)].first, i);
        EXPECT_EQ(ended[static_cast<std::size_t>(i)].second.status, CallStatus::unreachable);
        EXPECT_EQ(ended[static_cast<std::size_t>(i)].second.text, "client closed");
    }
    ASSERT_TRUE(runUntil(io, [&] { return server.closed == 1; }));  // the connection was closed
    // Still one request: the queued write and connect ended without being sent.
    EXPECT_EQ(server.requests.size(), 1u);
}

}  // namespace
}  // namespace tarnel::edge
