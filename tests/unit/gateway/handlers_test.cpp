/*
 * Calls the connect, read, write, disconnect and browse handlers of GatewayServer directly with a
 * method and a body, without a socket, and compares status, exact body and whether it is plain
 * text. A connect puts a driver into the ConnectionPool under an identifier, and the later
 * requests find it there by that identifier, so tests connect first and build their bodies around
 * it. Connector rows wrapped in testing::faked still apply their protocol's checks to the request
 * but yield connections named fake: plus the target.
 */
#include "api/handlers.h"

#include <gtest/gtest.h>

#include "fake_driver.h"
#include "protocols/modbus/connectors.h"
#include "protocols/opcua/opcua.h"
#include "protocols/s7/s7.h"

namespace tarnel {
namespace {

// GoogleTest builds a new fixture for each test, so connections pooled in one are not seen by the
// next.
class Handlers : public ::testing::Test {
protected:
    // Members are built in the order they are declared and destroyed in reverse. The pool has to
    // come first because the server is built from it.
    ConnectionPool pool;
    // The s7 protocol is left out of this table on purpose of the cases: a request naming it
    // without a target is still refused for the target, which shows that check running before the
    // protocol is looked up.
    GatewayServer server{pool, ConnectorTable{
                                   {"fake", testing::fakeConnector},
                                   {"modbus-rtu", testing::faked(modbus::rtuRow())},
                                   {"modbus-serial", testing::faked(modbus::rtuRow())},
                                   {"opcua", testing::faked(opcua::opcuaRow())},
                               }};

    std::string connect(const std::string& target) {
        // The target is pasted into the JSON as it is, so it must not hold quotes or backslashes.
        // A failed connect is recorded, and the identifier is returned all the same.
        auto a = server.handleConnect("POST", R"({"protocol":"fake","ip":")" + target + "\"}");
        EXPECT_EQ(a.status, 200) << a.body;
        return "fake:" + target;
    }
};

struct Case {
    // The texts are only pointed to, so a string built at run time must live in a variable for as
    // long as its row is used.
    const char* method;
    const char* body;
    int status;
    const char* want;
    // JSON answers leave this out; the 405 answers and the parse error of a disconnect are the
    // plain text ones.
    bool plainText = false;
};

void expectAnswer(const HttpAnswer& a, const Case& c) {
    // The request body is added to each failure, since it is what tells the rows of a table apart.
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.want) << c.body;
    EXPECT_EQ(a.plainText, c.plainText) << c.body;
}

TEST_F(Handlers, Connect) {
    // The rows follow the checks in order: method, JSON, target, protocol, the connector's own
    // demands, then the connect itself, which alone answers 500. Keys are matched without regard
    // to case, as Protocol and DEVICE show, but the protocol's value is not: FAKE and a leading
    // space are refused. A body of null counts as an empty request, while a port given as text
    // spoils the whole request.
    const Case cases[] = {
        {"GET", "{}", 405, "Method not allowed\n", true},
        {"post", "{}", 405, "Method not allowed\n", true},
        {"POST", "", 400, "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"Invalid JSON request\"}\n"},
        {"POST", R"({"protocol":"fake","ip":"x","port":"502"})", 400,
         "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"Invalid JSON request\"}\n"},
        {"POST", "{}", 400,
         "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"IP address, Serial Device path, or OPC UA endpoint URL is required\"}\n"},
        {"POST", "null", 400,
         "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"IP address, Serial Device path, or OPC UA endpoint URL is required\"}\n"},
        {"POST", R"({"protocol":"s7"})", 400,
         "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"IP address, Serial Device path, or OPC UA endpoint URL is required\"}\n"},
        {"POST", R"({"protocol":"FAKE","ip":"x"})", 400,
         "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"Unsupported protocol: 'FAKE'\"}\n"},
        {"POST", R"({"ip":"x"})", 400, "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"Unsupported protocol: ''\"}\n"},
        {"POST", R"({"protocol":" fake","ip":"x"})", 400,
         "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"Unsupported protocol: ' fake'\"}\n"},
        {"POST", R"({"protocol":"modbus-serial","ip":"x"})", 400,
         "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"Device path (e.g. /dev/ttyUSB0 or COM3) is required for Modbus RTU\"}\n"},
        {"POST", R"({"protocol":"modbus-rtu","url":"x"})", 400,
         "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"Device path (e.g. /dev/ttyUSB0 or COM3) is required for Modbus RTU\"}\n"},
        {"POST", R"({"protocol":"opcua","ip":"x"})", 400,
         "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"OPC UA endpoint URL is required\"}\n"},
        {"POST", R"({"protocol":"fake","ip":"fail-1"})", 500,
         "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"fake connect failed: fail-1\"}\n"},
        {"POST", R"({"protocol":"fake","ip":"dev<1>"})", 200,
         "{\"connection_id\":\"fake:dev\\u003c1\\u003e\",\"status\":\"connected\"}\n"},
        {"POST", R"({"Protocol":"fake","DEVICE":"/dev/ttyS0"})", 200,
         "{\"connection_id\":\"fake:/dev/ttyS0\",\"status\":\"connected\"}\n"},
    };
    for (const auto& c : cases) expectAnswer(server.handleConnect(c.method, c.body), c);
}

// A TCP port is 16 bits: a larger one is refused, not wrapped onto another
// port; below 1 the protocol's default applies, as the connector decides.
TEST(HandlersPort, PortsBeyondSixteenBitsAreRefused) {
    ConnectionPool pool;
    GatewayServer server{pool, ConnectorTable{{"modbus", testing::faked(modbus::tcpRow())},
                                              {"modbus-tcp", testing::faked(modbus::tcpRow())},
                                              {"s7", testing::faked(s7::s7Row())},
                                              {"opcua", testing::faked(opcua::opcuaRow())}}};
    auto refused = [](const char* port) {
        // The port is passed as text because the message must repeat the number as it was sent,
        // even when it fits no port type.
        return std::string("{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"port out of range 1-65535: ") +
               port + "\"}\n";
    };
    // Both 80556 and 4294982316 would turn into 15020 if cut down, the first to 16 bits and the
    // second to 32 bits or fewer, and so reach a port nobody asked for. 65536 would become 0 and
    // pass for the default. 65535 is the last one accepted.
    struct Row {
        std::string body;
        int status;
        std::string want;
    } rows[] = {
        {R"({"protocol":"modbus","ip":"a","port":80556})", 400, refused("80556")},
        {R"({"protocol":"modbus-tcp","ip":"a","port":4294982316})", 400, refused("4294982316")},
        {R"({"protocol":"s7","ip":"a","port":65536})", 400, refused("65536")},
        {R"({"protocol":"modbus","ip":"b","port":65535})", 200, R"({"connection_id":"fake:b","status":"connected"})" "\n"},
        {R"({"protocol":"s7","ip":"c","port":-5})", 200, R"({"connection_id":"fake:c","status":"connected"})" "\n"},
        // OPC UA takes its port from the URL, which has rules of its own.
        {R"({"protocol":"opcua","url":"d","port":70000})", 200, R"({"connection_id":"fake:d","status":"connected"})" "\n"},
    };
    for (const Row& r : rows) {
        HttpAnswer a = server.handleConnect("POST", r.body);
        EXPECT_EQ(a.status, r.status) << r.body;
        EXPECT_EQ(a.body, r.want) << r.body;
    }
    // Target a appears only in refused rows, so an error from Get shows that none of them left a
    // connection behind.
    EXPECT_TRUE(pool.Get("fake:a").err) << "nothing pooled for a refused port";
}

TEST_F(Handlers, IdenticalConnectsShareOneDriver) {
    connect("shared");
    connect("shared");
    // Both connects were answered with 200, so only the count of drivers built shows that the
    // second one got the first one's connection.
    EXPECT_EQ(testing::constructionsFor("shared"), 1);
}

// An S7 rack and slot share the low byte of the controller's TSAP (three
// bits and five): values beyond 0-7 and 0-31 are refused, not folded onto
// another CPU, and nothing is built for them.
TEST(HandlersS7, RackAndSlotBeyondTheTsapByteAreRefused) {
    ConnectionPool pool;
    GatewayServer server{pool, ConnectorTable{{"s7", testing::faked(s7::s7Row())}, {"fake", testing::fakeConnector}}};
    auto refused = [](const std::string& text) {
        return "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"" + text + "\"}\n";
    };
    auto connected = [](const std::string& id) {
        return "{\"connection_id\":\"" + id + "\",\"status\":\"connected\"}\n";
    };
    // Rack 7 and slot 31 fill the byte exactly, 7 * 32 + 31 = 255, while rack 8 would already need
    // 256. Cut down to 32 bits, 4294967296 would become the valid rack 0, and 65537 cut to 16 bits
    // the valid slot 1, so the check has to see the full number. With both out of range, the rack
    // is the one reported.
    struct Row {
        std::string body;
        int status;
        std::string want;
    } rows[] = {
        {R"({"protocol":"s7","ip":"s7-refused","rack":8})", 400, refused("rack out of range 0-7: 8")},
        {R"({"protocol":"s7","ip":"s7-refused","rack":-1,"slot":1})", 400, refused("rack out of range 0-7: -1")},
        {R"({"protocol":"s7","ip":"s7-refused","slot":32})", 400, refused("slot out of range 0-31: 32")},
        {R"({"protocol":"s7","ip":"s7-refused","rack":0,"slot":-1})", 400, refused("slot out of range 0-31: -1")},
        {R"({"protocol":"s7","ip":"s7-refused","rack":9,"slot":40})", 400, refused("rack out of range 0-7: 9")},
        {R"({"protocol":"s7","ip":"s7-refused","rack":4294967296})", 400,
         refused("rack out of range 0-7: 4294967296")},
        {R"({"protocol":"s7","ip":"s7-refused","slot":65537})", 400, refused("slot out of range 0-31: 65537")},
        {R"({"protocol":"s7","ip":"s7-edge","rack":7,"slot":31})", 200, connected("fake:s7-edge")},
        {R"({"protocol":"s7","ip":"s7-default"})", 200, connected("fake:s7-default")},
        // Other protocols have no rack or slot.
        {R"({"protocol":"fake","ip":"not-s7","rack":99,"slot":-3})", 200, connected("fake:not-s7")},
    };
    for (const Row& r : rows) {
        HttpAnswer a = server.handleConnect("POST", r.body);
        EXPECT_EQ(a.status, r.status) << r.body;
        EXPECT_EQ(a.body, r.want) << r.body;
    }
    // The refused rows share one target that no accepted row uses, so a single count covers them
    // all.
    EXPECT_EQ(testing::constructionsFor("s7-refused"), 0) << "nothing built for a refused rack or slot";
    EXPECT_TRUE(pool.Get("fake:s7-refused").err) << "and nothing pooled";
}

// A certificate store that nothing here reads.
std::shared_ptr<opcua::security::PkiStore> unusedStore() {
    opcua::security::PkiSettings settings;
    // The cases that pass with this store do so although nothing is set up at this path, so
    // neither making the store nor checking a request depends on files there.
    settings.root = "/nonexistent/pki";
    return std::make_shared<opcua::security::PkiStore>(std::move(settings));
}

// The OPC UA security fields are checked before anything connects: each
// refusal answers 400 with its text and pools nothing. Other protocols
// ignore them, as they ignore every field that is not theirs.
TEST(HandlersOpcUa, SecurityFieldsAreCheckedBeforeAnythingConnects) {
    ConnectionPool pool;
    auto store = unusedStore();
    // The same connector is listed with and without a store, so one table can show that a policy
    // or a user needs the store while policy None with mode None does not.
    GatewayServer server{pool, ConnectorTable{{"opcua", testing::faked(opcua::opcuaRow(store))},
                                              {"opcua-nostore", testing::faked(opcua::opcuaRow())},
                                              {"s7", testing::faked(s7::s7Row())}}};
    auto refused = [](const std::string& text) {
        return "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"" + text + "\"}\n";
    };
    const std::string policies = "None, Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss";
    // Names of policies and modes must match in case, while the keys need not, as Security_Policy
    // and USERNAME show. An empty username counts as none, so a password beside it is refused. The
    // doubled escapes in the expected texts stand for a quote that is itself escaped in the JSON
    // body.
    struct Row {
        std::string body;
        int status;
        std::string want;
    } rows[] = {
        {R"({"protocol":"opcua","url":"u1","security_policy":"Basic256"})", 400,
         refused("unsupported OPC UA security policy \\\"Basic256\\\": it is deprecated; use one of " + policies)},
        {R"({"protocol":"opcua","url":"u1","security_policy":"Basic128Rsa15","security_mode":"Sign"})", 400,
         refused("unsupported OPC UA security policy \\\"Basic128Rsa15\\\": it is deprecated; use one of " + policies)},
        {R"({"protocol":"opcua","url":"u1","security_policy":"BASIC256SHA256"})", 400,
         refused("unsupported OPC UA security policy \\\"BASIC256SHA256\\\": use one of " + policies)},
        {R"({"protocol":"opcua","url":"u1","security_policy":"Basic256Sha256","security_mode":"signandencrypt"})", 400,
         refused("unsupported OPC UA security mode \\\"signandencrypt\\\": use one of None, Sign, SignAndEncrypt")},
        {R"({"protocol":"opcua","url":"u1","security_policy":"Basic256Sha256","security_mode":"None"})", 400,
         refused("OPC UA security policy Basic256Sha256 needs security mode Sign or SignAndEncrypt, not None")},
        {R"({"protocol":"opcua","url":"u1","security_mode":"Sign"})", 400,
         refused("OPC UA security mode Sign needs a security policy other than None")},
        {R"({"protocol":"opcua","url":"u1","password":"hunter2"})", 400, refused("an OPC UA password needs a username")},
        {R"({"protocol":"opcua","url":"u1","username":"","password":"hunter2"})", 400,
         refused("an OPC UA password needs a username")},
        {R"({"protocol":"opcua","url":"u1","username":"alice"})", 400, refused("an OPC UA username needs a password")},
        {R"({"protocol":"opcua","url":"u1","security_policy":7})", 400, refused("Invalid JSON request")},
        {R"({"protocol":"opcua","url":"","security_policy":"Basic256Sha256"})", 400,
         refused("IP address, Serial Device path, or OPC UA endpoint URL is required")},
        {R"({"protocol":"opcua-nostore","url":"u1","security_policy":"Basic256Sha256"})", 400,
         refused("OPC UA security and users need the daemon's certificate store (--opcua-pki)")},
        {R"({"protocol":"opcua-nostore","url":"u1","username":"a","password":"b"})", 400,
         refused("OPC UA security and users need the daemon's certificate store (--opcua-pki)")},
        // What passes.
        {R"({"protocol":"opcua-nostore","url":"u2","security_policy":"None","security_mode":"None"})", 200,
         R"({"connection_id":"fake:u2","status":"connected"})" "\n"},
        {R"({"protocol":"opcua","url":"u3","Security_Policy":"Aes256_Sha256_RsaPss","USERNAME":"a","password":"b"})",
         200, R"({"connection_id":"fake:u3","status":"connected"})" "\n"},
        {R"({"protocol":"s7","ip":"s7-any","security_policy":"Basic256","password":"x"})", 200,
         R"({"connection_id":"fake:s7-any","status":"connected"})" "\n"},
    };
    for (const Row& r : rows) {
        HttpAnswer a = server.handleConnect("POST", r.body);
        EXPECT_EQ(a.status, r.status) << r.body;
        EXPECT_EQ(a.body, r.want) << r.body;
    }
    // One connection for each row answered with 200: u2, u3 and s7-any. Counting the whole pool
    // also covers the refused rows, whatever identifier they might have got.
    EXPECT_EQ(pool.size(), 3u) << "only what passed was pooled";
}

// An OPC UA client that connects at once; the count of those built.
class InstantClient final : public opcua::Client {
public:
    Error Connect() override { return {}; }
    // Reports a live connection from the start, whether or not Connect was called.
    opcua::ConnState State() const override { return opcua::ConnState::Connected; }
    Error Close() override { return {}; }
    Error Read(const std::vector<opcua::ReadValueId>&, double, opcua::Timestamps,
               std::vector<opcua::DataValue>&) override {
        // Nothing in these tests reads through this client, so a read that did happen would show
        // as an error and not as a made-up value.
        return Error::failure("not read");
    }
    Error Write(const std::vector<opcua::WriteValue>&, std::vector<opcua::StatusCode>&) override {
        return Error::failure("not written");
    }
};

// One identifier, one password: a /connect naming a pooled OPC UA
// connection with another password never gets its session (409, nothing
// built or changed), the same password shares it, and neither the answer
// nor the log shows a password.
TEST(HandlersOpcUa, AnotherPasswordIsRefused) {
    ConnectionPool pool;
    auto store = unusedStore();
    // The factory holds a reference to this counter, so it has to be declared before the factory
    // and the server and outlive both.
    int built = 0;
    // The client is handed over through the second argument; the returned Error only says whether
    // that worked, and an empty one means it did.
    opcua::ClientFactory factory = [&built](const opcua::ClientSettings&, std::unique_ptr<opcua::Client>& out) {
        ++built;
        out = std::make_unique<InstantClient>();
        return Error{};
    };
    // The connector is used as it is, not through testing::faked, because its identifiers and its
    // comparison of passwords are what is being tested. Only the client behind it is replaced.
    GatewayServer server{pool, ConnectorTable{{"opcua", opcua::opcuaRow(store, factory)}}};
    auto connected = [](const std::string& id) {
        return "{\"connection_id\":\"" + id + "\",\"status\":\"connected\"}\n";
    };
    // The identifier is the URL, then policy, mode and user after the #. The request names no
    // mode, and the result shows SignAndEncrypt being filled in for it.
    const std::string alice = "opcua:opc.tcp://h:4840#Basic256Sha256/SignAndEncrypt/alice";
    // The object is left open after a comma so that each row can add its own password and the
    // closing brace.
    const std::string aliceBody =
        R"({"protocol":"opcua","url":"opc.tcp://h:4840","security_policy":"Basic256Sha256","username":"alice",)";
    struct Row {
        std::string body;
        int status;
        std::string want;
        // This is a running total, so the rows depend on their order: the first opens the
        // connection that the following ones share or are refused. A refused row must leave the
        // total where it was.
        int builtAfter;
    } rows[] = {
        {aliceBody + R"("password":"first-secret"})", 200, connected(alice), 1},
        {aliceBody + R"("password":"first-secret"})", 200, connected(alice), 1},
        {aliceBody + R"("password":"other-secret"})", 409,
         "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"the connection " + alice +
             " is open with another password\"}\n",
         1},
        {aliceBody + R"("password":"first-secretx"})", 409,
         "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"the connection " + alice +
             " is open with another password\"}\n",
         1},
        // Policy None and anonymous: the identifier and the sharing as ever.
        {R"({"protocol":"opcua","url":"opc.tcp://h:4840"})", 200, connected("opcua:opc.tcp://h:4840"), 2},
        {R"({"protocol":"opcua","url":"opc.tcp://h:4840","security_policy":"None"})", 200,
         connected("opcua:opc.tcp://h:4840"), 2},
        // A user over None is a connection of its own.
        {R"({"protocol":"opcua","url":"opc.tcp://h:4840","username":"alice","password":"x"})", 200,
         connected("opcua:opc.tcp://h:4840#None/None/alice"), 3},
        // A URL written to look like another target's identifier does not
        // get that target's session.
        {R"({"protocol":"opcua","url":"opc.tcp://h:4840#Basic256Sha256/SignAndEncrypt/alice"})", 409,
         "{\"connection_id\":\"\",\"status\":\"error\",\"error\":\"the connection " + alice +
             " is open with other security settings\"}\n",
         3},
    };
    ::testing::internal::CaptureStderr();
    // The password first-secretx begins with the right one, so this row fails unless the
    // comparison covers the full length. In the last row the URL alone spells out alice's
    // identifier, and the request is caught because its security settings differ from those of the
    // open connection.
    for (const Row& r : rows) {
        HttpAnswer a = server.handleConnect("POST", r.body);
        EXPECT_EQ(a.status, r.status) << r.body;
        EXPECT_EQ(a.body, r.want) << r.body;
        EXPECT_EQ(built, r.builtAfter) << r.body;
        // The passwords of the first connection and of the attempts on it all contain this word,
        // so one search finds any of them.
        EXPECT_EQ(a.body.find("secret"), std::string::npos);
    }
    // Ends the capture begun before the loop; until then whatever is written to stderr is held
    // back from the test's own output.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
    // The three are alice over Basic256Sha256, the anonymous one, and alice over None.
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_FALSE(pool.Get(alice).err) << "the refused requests left the connection as it was";
}

TEST_F(Handlers, Read) {
    const std::string id = connect("reader");
    // Stops right before the address value, which the loop below adds with its quotes and the
    // closing brace.
    const std::string ok = R"({"connection_id":")" + id + R"(","address":)";
    // A wrong type for the identifier is a bad request, but a body of null is accepted as an empty
    // one and fails only at the lookup, with an empty name in the message.
    const std::vector<Case> cases = {
        {"PUT", "{}", 405, "Method not allowed\n", true},
        {"POST", "{", 400, "{\"value\":null,\"datatype\":\"\",\"error\":\"Invalid JSON request\"}\n"},
        {"POST", R"({"connection_id":7})", 400, "{\"value\":null,\"datatype\":\"\",\"error\":\"Invalid JSON request\"}\n"},
        {"POST", R"({"connection_id":"nope","address":"x"})", 404,
         "{\"value\":null,\"datatype\":\"\",\"error\":\"connection 'nope' not found or has been disconnected\"}\n"},
        {"POST", "null", 404,
         "{\"value\":null,\"datatype\":\"\",\"error\":\"connection '' not found or has been disconnected\"}\n"},
    };
    for (const auto& c : cases) expectAnswer(server.handleRead(c.method, c.body), c);

    // The address tells the fake driver what to answer. The largest unsigned number must keep all
    // its digits, which a detour through a double would lose. JSON has no NaN, so it becomes null
    // but keeps its datatype, and a driver's error answers 500 with an empty datatype.
    const struct {
        std::string address;
        int status;
        std::string want;
    } reads[] = {
        {"float:1.5", 200, "{\"value\":1.5,\"datatype\":\"float\"}\n"},
        {"int:-42", 200, "{\"value\":-42,\"datatype\":\"int\"}\n"},
        {"uint64max", 200, "{\"value\":18446744073709551615,\"datatype\":\"int\"}\n"},
        {"nan", 200, "{\"value\":null,\"datatype\":\"float\"}\n"},
        {"list", 200, "{\"value\":[1,2.5,true],\"datatype\":\"dataset\"}\n"},
        {"error:device said <no>", 500, "{\"value\":null,\"datatype\":\"\",\"error\":\"device said \\u003cno\\u003e\"}\n"},
    };
    for (const auto& r : reads) {
        auto a = server.handleRead("POST", ok + "\"" + r.address + "\"}");
        EXPECT_EQ(a.status, r.status) << r.address;
        EXPECT_EQ(a.body, r.want) << r.address;
    }
}

TEST_F(Handlers, Write) {
    const std::string id = connect("writer");
    const Case cases[] = {
        {"GET", "{}", 405, "Method not allowed\n", true},
        {"POST", "[]", 400, "{\"status\":\"error\",\"error\":\"Invalid JSON request\"}\n"},
        {"POST", R"({"connection_id":"nope"})", 404,
         "{\"status\":\"error\",\"error\":\"connection 'nope' not found or has been disconnected\"}\n"},
    };
    for (const auto& c : cases) expectAnswer(server.handleWrite(c.method, c.body), c);

    // The connection exists and the request is well formed, so the driver's refusal answers 500,
    // not 400 or 404.
    auto failed = server.handleWrite("POST", R"({"connection_id":")" + id + R"(","address":"error:read-only"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"status\":\"error\",\"error\":\"read-only\"}\n");

    auto written = server.handleWrite("POST", R"({"connection_id":")" + id + R"(","address":"a","value":7})");
    EXPECT_EQ(written.status, 200);
    EXPECT_EQ(written.body, "{\"status\":\"success\"}\n");
    // Reading last-write returns what the driver received, with its type: the 7 of the request
    // reached it as a float64, although it was written without a decimal point.
    auto back = server.handleRead("POST", R"({"connection_id":")" + id + R"(","address":"last-write"})");
    EXPECT_EQ(back.body, "{\"value\":7,\"datatype\":\"float64\"}\n");

    // No value key: the driver gets nothing.
    server.handleWrite("POST", R"({"connection_id":")" + id + R"(","address":"a"})");
    back = server.handleRead("POST", R"({"connection_id":")" + id + R"(","address":"last-write"})");
    // The type text of an empty value is <nil>, and its angle brackets are escaped like those in
    // any other string.
    EXPECT_EQ(back.body, "{\"value\":null,\"datatype\":\"\\u003cnil\\u003e\"}\n");
}

// The batch forms: one entry per item, each the single form's body for that
// item; a request of the wrong shape is refused whole, before the pool.
TEST_F(Handlers, ReadMany) {
    const std::string id = connect("batch-reader");
    // The object is left open after the comma; the bodies below are the remaining halves and only
    // become valid JSON when joined to it.
    const std::string head = R"({"connection_id":")" + id + R"(",)";
    std::string tooMany = "[";
    // The loop runs up to and including the limit and so makes one item too many, 10001 for a
    // limit of 10000. Only the first item goes without a comma.
    for (std::size_t i = 0; i <= kMaxBatchItems; ++i) tooMany += i ? ",\"int:1\"" : "\"int:1\"";
    tooMany += "]";
    // Both rows name a connection that does not exist. The well-formed one gets as far as the
    // lookup and answers 404, while the one whose addresses is no list is refused with 400 before
    // it.
    const std::vector<Case> cases = {
        {"POST", R"({"connection_id":"nope","addresses":["int:1"]})", 404,
         "{\"value\":null,\"datatype\":\"\",\"error\":\"connection 'nope' not found or has been disconnected\"}\n"},
        {"POST", R"({"connection_id":"nope","addresses":"int:1"})", 400,
         "{\"value\":null,\"datatype\":\"\",\"error\":\"Invalid JSON request\"}\n"},
    };
    for (const auto& c : cases) expectAnswer(server.handleRead(c.method, c.body), c);
    const std::string tooManyWant =
        "{\"value\":null,\"datatype\":\"\",\"error\":\"addresses holds 10001 items; at most 10000 are allowed\"}\n";
    // This and the expected text are kept in named strings because the row stores only their
    // pointers; the result of a temporary's c_str() would dangle by the time the loop reads it.
    const std::string tooManyBody = R"("addresses":)" + tooMany + "}";
    // A bad item is named by its index, counted from 0, and the first one is reported: the 7 at
    // index 1, not the null after it.
    const Case refused[] = {
        {"POST", R"("address":"int:1","addresses":["int:2"]})", 400,
         "{\"value\":null,\"datatype\":\"\",\"error\":\"give either address or addresses, not both\"}\n"},
        {"POST", R"("addresses":[]})", 400,
         "{\"value\":null,\"datatype\":\"\",\"error\":\"addresses must hold at least one item\"}\n"},
        {"POST", R"("addresses":["int:1",7,null]})", 400,
         "{\"value\":null,\"datatype\":\"\",\"error\":\"addresses[1] is not a string\"}\n"},
        {"POST", tooManyBody.c_str(), 400, tooManyWant.c_str()},
    };
    for (const auto& c : refused) expectAnswer(server.handleRead(c.method, head + c.body), c);

    // Keys fold as everywhere; a null "address" beside the list is no address.
    auto a = server.handleRead("POST", head + R"("Address":null,"ADDRESSES":["int:-42","error:no <way>","list","float:1.5"]})");
    // The request as a whole succeeds although its second item failed; the failure is told only in
    // that item's entry.
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.plainText);
    EXPECT_EQ(a.body,
              "{\"results\":[{\"value\":-42,\"datatype\":\"int\"},"
              "{\"value\":null,\"datatype\":\"\",\"error\":\"no \\u003cway\\u003e\"},"
              "{\"value\":[1,2.5,true],\"datatype\":\"dataset\"},{\"value\":1.5,\"datatype\":\"float\"}]}\n");

    // Each entry is exactly the single form's body.
    for (const char* address : {"int:7", "nan", "uint64max", "error:x"}) {
        std::string single = server.handleRead("POST", head + R"("address":")" + address + "\"}").body;
        single.pop_back();  // the line feed
        // Comparing the two forms with each other, and not with fixed text, keeps them the same
        // for numbers, NaN, the largest unsigned value and errors.
        EXPECT_EQ(server.handleRead("POST", head + R"("addresses":[")" + address + "\"]}").body,
                  "{\"results\":[" + single + "]}\n");
    }
}

TEST_F(Handlers, WriteMany) {
    const std::string id = connect("batch-writer");
    const std::string head = R"({"connection_id":")" + id + R"(",)";
    // A value without an address beside the list is refused as well, since it already belongs to
    // the single form. 1e999 does not fit a double and makes the whole request invalid JSON, not
    // just its item. An item without a value passes: in the row with two items it is the second
    // that gets named.
    const Case refused[] = {
        {"POST", R"("address":"a","writes":[{"address":"b","value":1}]})", 400,
         "{\"status\":\"error\",\"error\":\"give either address and value or writes, not both\"}\n"},
        {"POST", R"("value":1,"writes":[{"address":"b","value":1}]})", 400,
         "{\"status\":\"error\",\"error\":\"give either address and value or writes, not both\"}\n"},
        {"POST", R"("writes":[]})", 400, "{\"status\":\"error\",\"error\":\"writes must hold at least one item\"}\n"},
        {"POST", R"("writes":[{"address":"a"},"b"]})", 400,
         "{\"status\":\"error\",\"error\":\"writes[1] is not an object with a string address\"}\n"},
        {"POST", R"("writes":[{"address":5,"value":1}]})", 400,
         "{\"status\":\"error\",\"error\":\"writes[0] is not an object with a string address\"}\n"},
        {"POST", R"("writes":[{"value":1}]})", 400,
         "{\"status\":\"error\",\"error\":\"writes[0] is not an object with a string address\"}\n"},
        {"POST", R"("writes":{"address":"a"}})", 400, "{\"status\":\"error\",\"error\":\"Invalid JSON request\"}\n"},
        {"POST", R"("writes":[{"address":"a","value":1e999}]})", 400,
         "{\"status\":\"error\",\"error\":\"Invalid JSON request\"}\n"},
    };
    for (const auto& c : refused) expectAnswer(server.handleWrite(c.method, head + c.body), c);
    // The body in the expected row is left empty because expectAnswer uses it only to label
    // failures.
    expectAnswer(server.handleWrite("POST", R"({"connection_id":"nope","writes":[{"address":"a"}]})"),
                 {"POST", "", 404,
                  "{\"status\":\"error\",\"error\":\"connection 'nope' not found or has been disconnected\"}\n"});

    // In order: the later of two writes is what stays; a failed item stops
    // nothing.
    auto a = server.handleWrite(
        "POST", head + R"("writes":[{"address":"a","value":1},{"ADDRESS":"error:read-only","value":2},{"Address":"b","Value":"last"}]})");
    EXPECT_EQ(a.status, 200);
    // The entries stand in the order of the request, so the caller matches them by position; they
    // do not repeat the address.
    EXPECT_EQ(a.body, "{\"results\":[{\"status\":\"success\"},{\"status\":\"error\",\"error\":\"read-only\"},"
                      "{\"status\":\"success\"}]}\n");
    // The driver last received the text of the third item, which shows that the list went on after
    // the error in the second.
    auto back = server.handleRead("POST", head + R"("address":"last-write"})");
    EXPECT_EQ(back.body, "{\"value\":\"last\",\"datatype\":\"string\"}\n");
}

TEST_F(Handlers, Disconnect) {
    const std::string id = connect("leaver");
    // Disconnecting an identifier that was never pooled still succeeds, so a caller can repeat the
    // request without an error.
    const Case cases[] = {
        {"GET", "{}", 405, "Method not allowed\n", true},
        {"POST", "{]", 400, "Invalid JSON payload\n", true},
        {"POST", R"({"connection_id":"never-pooled"})", 200, "{\"status\":\"disconnected\"}\n"},
    };
    for (const auto& c : cases) expectAnswer(server.handleDisconnect(c.method, c.body), c);

    auto a = server.handleDisconnect("POST", R"({"connection_id":")" + id + "\"}");
    EXPECT_EQ(a.status, 200);
    // The request carries no address, but that does not matter: the lookup fails first, which
    // proves the connection is gone from the pool.
    EXPECT_EQ(server.handleRead("POST", R"({"connection_id":")" + id + "\"}").status, 404);
}

// A driver that can browse: answers what the test puts in and keeps the
// query it was given.
class BrowsingDriver : public testing::FakeDriver, public Browser {
public:
    using FakeDriver::FakeDriver;
    // Being a Browser as well as a driver is what lets this one be browsed; the plain fake driver
    // in the same pool is refused with 400.
    BrowseAnswer Browse(const BrowseQuery& query) override {
        asked = query;
        return answer;
    }
    // Holds only the latest query, so a test has to look at it before browsing again.
    BrowseQuery asked;
    // Set by the test before a request and returned unchanged to each one until the test replaces
    // it.
    BrowseAnswer answer;
};

TEST(HandlersBrowse, QueriesAnswersAndRefusals) {
    ConnectionPool pool;
    // The test keeps its own share of the driver, so it can change the answer and look at the
    // query while the same object sits in the pool.
    auto browsing = std::make_shared<BrowsingDriver>("tree", std::chrono::nanoseconds(0));
    GatewayServer server{pool, ConnectorTable{
                                   {"fake", testing::fakeConnector},
                                   {"tree", [browsing](const ConnectReq&, std::chrono::nanoseconds) {
                                        // The plan pairs an identifier with a function that makes
                                        // the driver. Here the identifier is fixed whatever the
                                        // request says, and the function hands out the existing
                                        // driver.
                                        return ConnectPlan{"tree:1", [browsing] { return CreateResult{browsing, {}}; }};
                                    }},
                               }};
    ASSERT_EQ(server.handleConnect("POST", R"({"protocol":"tree","ip":"1"})").status, 200);
    ASSERT_EQ(server.handleConnect("POST", R"({"protocol":"fake","ip":"plc"})").status, 200);

    BrowseEntry temp{"ns=1;s=Line1.Temp", "1:Temp", "Temp <°C>", "Variable", "1:Line1/1:Temp", "Double", true};
    // The empty path and the two absent values are left out of the JSON, while the variable above
    // shows all of its members.
    BrowseEntry folder{"ns=1;s=Line1", "1:Line1", "Line1", "Object", "", std::nullopt, std::nullopt};
    browsing->answer.references = {folder, temp};
    browsing->answer.truncated = true;
    // The limits are tested one step outside: depth 0 and 11 for a range of 1 to 10, and 100001
    // references for a maximum of 100000. These requests must be refused and not cut to the
    // nearest limit. In the accepted one the degree sign passes through as it is, and only the
    // angle brackets are escaped.
    const Case cases[] = {
        {"GET", "{}", 405, "Method not allowed\n", true},
        {"POST", "{]", 400, "{\"error\":\"Invalid JSON request\"}\n"},
        {"POST", R"({"connection_id":"tree:1","depth":0})", 400, "{\"error\":\"depth must be from 1 to 10\"}\n"},
        {"POST", R"({"connection_id":"tree:1","depth":11})", 400, "{\"error\":\"depth must be from 1 to 10\"}\n"},
        {"POST", R"({"connection_id":"tree:1","max_references":100001})", 400,
         "{\"error\":\"max_references must be from 1 to 100000\"}\n"},
        {"POST", R"({"connection_id":"fake:plc"})", 400,
         "{\"error\":\"browse is only available on OPC UA connections\"}\n"},
        {"POST", R"({"connection_id":"tree:1","depth":2})", 200,
         "{\"references\":[{\"node_id\":\"ns=1;s=Line1\",\"browse_name\":\"1:Line1\",\"display_name\":\"Line1\","
         "\"node_class\":\"Object\"},{\"node_id\":\"ns=1;s=Line1.Temp\",\"browse_name\":\"1:Temp\","
         "\"display_name\":\"Temp \\u003c°C\\u003e\",\"node_class\":\"Variable\",\"path\":\"1:Line1/1:Temp\","
         "\"datatype\":\"Double\",\"writable\":true}],\"truncated\":true}\n"},
    };
    for (const auto& c : cases) expectAnswer(server.handleBrowse(c.method, c.body), c);
    auto missing = server.handleBrowse("POST", R"({"connection_id":"never-pooled"})");
    EXPECT_EQ(missing.status, 404);

    // What reaches the driver: the defaults, or what the request says.
    ASSERT_EQ(server.handleBrowse("POST", R"({"connection_id":"tree:1"})").status, 200);
    // In OPC UA i=85 is the Objects folder, the usual root of a server's own nodes.
    EXPECT_EQ(browsing->asked.nodeId, "i=85");
    EXPECT_EQ(browsing->asked.depth, 1);
    EXPECT_EQ(browsing->asked.maxReferences, 10000u);
    ASSERT_EQ(server.handleBrowse("POST", R"({"connection_id":"tree:1","node_id":"ns=2;s=A","depth":10,"max_references":5})")
                  .status,
              200);
    EXPECT_EQ(browsing->asked.nodeId, "ns=2;s=A");
    // Depth 10 is the upper limit itself and reaches the driver unchanged.
    EXPECT_EQ(browsing->asked.depth, 10);
    EXPECT_EQ(browsing->asked.maxReferences, 5u);

    // The driver's failures: a node id it cannot read is the caller's fault.
    browsing->answer = BrowseAnswer{};
    browsing->answer.err = Error::failure("failed to parse Node ID 'x=1': bad");
    // This flag alone decides the status: with it the driver's error answers 400, and without it,
    // below, 500. The text of the error is passed on in the body.
    browsing->answer.badRequest = true;
    auto bad = server.handleBrowse("POST", R"({"connection_id":"tree:1","node_id":"x=1"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "{\"error\":\"failed to parse Node ID 'x=1': bad\"}\n");
    browsing->answer.badRequest = false;
    browsing->answer.err = Error::failure("StatusBadNodeIdUnknown");
    EXPECT_EQ(server.handleBrowse("POST", R"({"connection_id":"tree:1"})").status, 500);
}

}  // namespace
}  // namespace tarnel
