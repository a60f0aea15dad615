// The OPC UA driver over a scripted client: connecting and its texts, the
// reconnect before a call with its log lines, what each kind of failure
// does to the connection, and the type look-up behind numeric writes.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include "protocols/opcua/opcua.h"

namespace tarnel::opcua {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// What the scripted clients do and saw; shared by every client a driver builds.
struct Script {
    // Guards the other members except the atomic counter. The tests touch them without it as long
    // as no second thread runs.
    std::mutex mu;
    int created = 0;
    int closed = 0;
    Error createError;
    std::deque<Error> connectErrors;  // one per Connect, then success
    // Shared by old and new clients alike, so a rebuilt client reports the same state until the
    // test changes it.
    ConnState state = ConnState::Connected;
    std::chrono::milliseconds connectDelay{0};  // every Connect takes this long
    std::atomic<int> connecting{0};             // Connects under way
    Error serviceError;               // every Read and Write fails with it while set
    std::vector<DataValue> readResults;
    std::vector<StatusCode> writeResults{kGood};
    std::vector<std::vector<ReadValueId>> reads;
    std::vector<WriteValue> writes;
};

class ScriptedClient final : public Client {
public:
    explicit ScriptedClient(Script& s) : s_(s) {}
    Error Connect() override {
        std::chrono::milliseconds delay;
        {
            // The delay is copied so that the sleep happens without the lock. Holding it would
            // stall another thread's State or Write in the script and hide how long the driver
            // itself makes a call wait.
            std::lock_guard lock(s_.mu);
            delay = s_.connectDelay;
        }
        ++s_.connecting;
        std::this_thread::sleep_for(delay);
        --s_.connecting;
        std::lock_guard lock(s_.mu);
        if (s_.connectErrors.empty()) return {};
        Error e = s_.connectErrors.front();
        s_.connectErrors.pop_front();
        return e;
    }
    ConnState State() const override {
        std::lock_guard lock(s_.mu);
        return s_.state;
    }
    Error Close() override {
        std::lock_guard lock(s_.mu);
        ++s_.closed;
        return {};
    }
    Error Read(const std::vector<ReadValueId>& nodes, double, Timestamps, std::vector<DataValue>& results) override {
        std::lock_guard lock(s_.mu);
        // Recorded before the failure check, so failed Reads count as well; Write below records
        // nothing when it fails.
        s_.reads.push_back(nodes);
        if (s_.serviceError) return s_.serviceError;
        // Tells the driver's type look-up from a plain Read by its shape: two entries, data type
        // first. The second answer is left empty, and readResults plays no part.
        if (nodes.size() == 2 && nodes[0].attribute == kAttributeDataType) {
            results = {dataTypeOf(nodes[0].node), DataValue{}};
            return {};
        }
        results = s_.readResults;
        return {};
    }
    Error Write(const std::vector<WriteValue>& nodes, std::vector<StatusCode>& results) override {
        std::lock_guard lock(s_.mu);
        if (s_.serviceError) return s_.serviceError;
        s_.writes.insert(s_.writes.end(), nodes.begin(), nodes.end());
        results = s_.writeResults;
        return {};
    }

private:
    // ns=1;i=<n> has the built-in type n; anything else is unknown.
    static DataValue dataTypeOf(const NodeId& node) {
        DataValue d;
        // ns=1;i=6 answers i=6, the id of Int32, and ns=1;i=3 answers Byte, so a test picks a
        // node's type through its number. A string id or another namespace gets a bad status, with
        // the Read itself still succeeding.
        if (node.ns != 1 || node.kind != NodeId::Kind::Numeric) {
            d.status = 0x80340000;
            return d;
        }
        Variant v;
        v.type = BuiltinType::NodeId;
        v.values.push_back(NodeId::numericId(node.numeric));
        d.value = v;
        return d;
    }
    Script& s_;
};

ClientFactory factoryFor(Script& s) {
    // Holds the script by reference, so the script must outlive the driver; the tests declare it
    // first.
    return [&s](const ClientSettings& settings, std::unique_ptr<Client>& out) {
        EXPECT_EQ(settings.securityMode, SecurityMode::None);
        std::lock_guard lock(s.mu);
        if (s.createError) return s.createError;
        ++s.created;
        out = std::make_unique<ScriptedClient>(s);
        return Error{};
    };
}

DataValue valueOf(Variant v) {
    DataValue d;
    d.value = std::move(v);
    return d;
}

Variant int32(std::int32_t i) {
    Variant v;
    v.type = BuiltinType::Int32;
    v.values.push_back(i);
    return v;
}

const std::string kUrl = "opc.tcp://127.0.0.1:4840";

TEST(OpcUaConnector, IdentifierIsTheUrlAsWritten) {
    ConnectReq req;
    req.URL = "opc.tcp://Host:4840/";
    req.IP = "10.0.0.1";
    req.Port = 99;
    // The URL wins over IP and Port and is not normalised: the capital H and the trailing slash
    // stay in the id. Two spellings of one server thus get different ids.
    EXPECT_EQ(opcuaConnector(req, std::chrono::seconds(3)).connID, "opcua:opc.tcp://Host:4840/");
}

TEST(OpcUaDriver, ConnectFailuresKeepTheDriverOut) {
    Script s;
    s.createError = Error::failure("bad url");
    CaptureStderr();
    // NewOpcUaDriver connects before it hands out a driver, so a factory error and a Connect error
    // both give a null driver, each under its own prefix.
    CreateResult r = NewOpcUaDriver(kUrl, factoryFor(s));
    EXPECT_NE(GetCapturedStderr().find("Connecting to OPC UA Server at " + kUrl), std::string::npos);
    EXPECT_EQ(r.driver, nullptr);
    EXPECT_EQ(r.err.text(), "OPC UA client initialization failed: bad url");

    s.createError = {};
    s.connectErrors = {Error::failure("opcua: refused")};
    r = NewOpcUaDriver(kUrl, factoryFor(s));
    EXPECT_EQ(r.driver, nullptr);
    EXPECT_EQ(r.err.text(), "OPC UA connection failed: opcua: refused");
}

TEST(OpcUaDriver, ReadAnswersAndFailures) {
    Script s;
    auto d = std::make_shared<OpcUaDriver>(kUrl, factoryFor(s));
    ASSERT_FALSE(d->Connect());

    s.readResults = {valueOf(int32(-5))};
    ReadResult r = d->Read("ns=2;s=Counter");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, Value{std::int64_t{-5}});
    EXPECT_EQ(r.dataType, "int");
    ASSERT_EQ(s.reads.size(), 1u);
    EXPECT_EQ(s.reads[0][0].attribute, kAttributeValue);

    struct Case {
        std::vector<DataValue> results;
        const char* text;
    };
    DataValue uncertain = valueOf(int32(1));
    uncertain.status = 0x40000000;
    DataValue goodWithSubCode = valueOf(int32(1));
    // The top two bits hold the severity and are 00 here, so the standard counts this code as
    // good. The driver still refuses it, although a value is present: good with extra bits is not
    // plain Good.
    goodWithSubCode.status = 0x00A20000;
    const Case cases[] = {
        {{}, "OPC UA returned no results"},
        {{uncertain}, "OPC UA Read status code error: The operation was uncertain. StatusUncertain (0x40000000)"},
        {{goodWithSubCode}, "OPC UA Read status code error: "},
        {{DataValue{}}, "OPC UA returned null value"},
        {{valueOf(Variant{})}, "OPC UA returned null value"},
    };
    for (const auto& c : cases) {
        s.readResults = c.results;
        r = d->Read("i=85");
        EXPECT_EQ(r.err.text().rfind(c.text, 0), 0u) << r.err.text();
        EXPECT_TRUE(r.value.isNull());
        EXPECT_EQ(r.dataType, "");
    }
    // None of those touched the connection.
    EXPECT_EQ(s.created, 1);
}

TEST(OpcUaDriver, BadNodeIdsFailAfterTheConnectionCheckAndChangeNothing) {
    Script s;
    auto d = std::make_shared<OpcUaDriver>(kUrl, factoryFor(s));
    ASSERT_FALSE(d->Connect());
    // A namespace URI, a text with no identifier type, and an index above 65535, the largest a
    // 16-bit namespace index holds.
    for (const char* address : {"nsu=http://x;s=a", "foo", "ns=70000;i=1"}) {
        ReadResult r = d->Read(address);
        EXPECT_EQ(r.err.text().rfind(std::string("failed to parse Node ID '") + address + "': ", 0), 0u)
            << r.err.text();
        Error w = d->Write(address, Value{1.0});
        EXPECT_EQ(w.text().rfind(std::string("failed to parse Node ID '") + address + "': ", 0), 0u) << w.text();
    }
    EXPECT_TRUE(s.reads.empty());
    EXPECT_EQ(s.created, 1);

    // With the server gone, the reconnection error comes first.
    s.state = ConnState::Disconnected;
    s.connectErrors = {Error::failure("dial tcp: connection refused")};
    CaptureStderr();
    ReadResult r = d->Read("foo");
    GetCapturedStderr();
    // "foo" would fail to parse on its own, so this text proves that the connection is checked
    // before the address.
    EXPECT_EQ(r.err.text(), "OPC UA reconnection failed: OPC UA connection failed: dial tcp: connection refused");
}

TEST(OpcUaDriver, TransportFailureFailsThatCallAndTheNextReconnects) {
    Script s;
    auto d = std::make_shared<OpcUaDriver>(kUrl, factoryFor(s));
    ASSERT_FALSE(d->Connect());

    // The state stays Connected throughout, so the reconnects below come from the driver
    // remembering the failed call and not from State.
    s.serviceError = Error::failure("opcua: request timed out");
    EXPECT_EQ(d->Read("i=85").err.text(), "OPC UA Read error: opcua: request timed out");
    EXPECT_EQ(s.created, 1);
    // No retry within the call; the next one rebuilds the session first.
    CaptureStderr();
    EXPECT_EQ(d->Write("i=85", Value{true}).text(), "OPC UA Write error: opcua: request timed out");
    GetCapturedStderr();
    // The Write first replaces the client that the failed Read left in doubt, then fails itself
    // and leaves the new one in doubt; that is why the Read further down builds a third.
    EXPECT_EQ(s.created, 2);
    EXPECT_EQ(s.closed, 1);

    s.serviceError = {};
    s.readResults = {valueOf(int32(7))};
    CaptureStderr();
    ReadResult r = d->Read("i=85");
    const std::string log = GetCapturedStderr();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(s.created, 3);
    EXPECT_EQ(s.closed, 2);
    const auto lost = log.find("[OPC UA Driver] Session lost to " + kUrl + ". Reconnecting...");
    const auto connecting = log.find("Connecting to OPC UA Server at " + kUrl);
    const auto back = log.find("[OPC UA Driver] Reconnected successfully to " + kUrl);
    ASSERT_NE(lost, std::string::npos) << log;
    ASSERT_NE(connecting, std::string::npos) << log;
    ASSERT_NE(back, std::string::npos) << log;
    EXPECT_LT(lost, connecting);
    EXPECT_LT(connecting, back);
}

// A call that finds a reconnect under way waits at most the request limit,
// then fails naming the server and the time waited, and sends nothing.
TEST(OpcUaDriver, ACallWaitsForAReconnectUnderWayAtMostTheRequestLimit) {
    Script s;
    auto d = std::make_shared<OpcUaDriver>(kUrl, factoryFor(s), std::chrono::milliseconds(200));
    ASSERT_FALSE(d->Connect());
    s.readResults = {valueOf(int32(5))};
    {
        // Set after the first Connect, so the delay hits the reconnect alone. The lock is needed
        // from here on because a second thread is about to use the script.
        std::lock_guard lock(s.mu);
        s.state = ConnState::Disconnected;
        s.connectDelay = std::chrono::milliseconds(1500);
    }
    CaptureStderr();
    // This call carries out the reconnect and must succeed although the script still says
    // Disconnected, so a state seen after a successful Connect must not fail the same call.
    std::thread first([&] { EXPECT_FALSE(d->Read("i=85").err); });
    while (s.connecting.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Runs once `connecting` shows the other thread inside Connect; started sooner, this Write
    // could have taken on the reconnect itself.
    const Error busy = d->Write("ns=1;i=6", Value{7.0});
    first.join();
    GetCapturedStderr();

    std::smatch got;
    const std::string text = busy.text();
    ASSERT_TRUE(std::regex_match(text, got, std::regex(
        "device opc\\.tcp://127\\.0\\.0\\.1:4840 busy: waited (\\d+) ms for another request to finish; nothing was sent")))
        << text;
    EXPECT_GE(std::stoi(got[1]), 200);
    std::lock_guard lock(s.mu);
    EXPECT_TRUE(s.writes.empty());
    // A numeric Write to a node of unlearned type starts with a look-up, so an attempt by the
    // refused call would show up as a second Read even with no write recorded.
    EXPECT_EQ(s.reads.size(), 1u) << "only the reconnecting call's read";
}

TEST(OpcUaDriver, AClientThatLeftConnectedIsRebuiltBeforeTheCall) {
    for (ConnState st : {ConnState::Disconnected, ConnState::Connecting, ConnState::Closed}) {
        Script s;
        auto d = std::make_shared<OpcUaDriver>(kUrl, factoryFor(s));
        ASSERT_FALSE(d->Connect());
        // None of the three states counts as usable, Connecting included: the driver does not wait
        // for it but rebuilds.
        s.state = st;
        s.connectErrors = {Error::failure("down")};
        CaptureStderr();
        EXPECT_EQ(d->Read("i=85").err.text(), "OPC UA reconnection failed: OPC UA connection failed: down");
        // Still down: the next call tries again from the start.
        s.connectErrors = {Error::failure("still down")};
        EXPECT_EQ(d->Write("i=85", Value{true}).text(),
                  "OPC UA reconnection failed: OPC UA connection failed: still down");
        GetCapturedStderr();
        // Both calls close the client before them and build another: 1 from Connect, 2 from Read,
        // 3 from Write. The client of a failed reconnect is closed by the next attempt, so the
        // third is still unclosed here.
        EXPECT_EQ(s.closed, 2);
        EXPECT_EQ(s.created, 3);
    }
}

TEST(OpcUaDriver, WritesSendTheVariantAsTheOnlyField) {
    Script s;
    auto d = std::make_shared<OpcUaDriver>(kUrl, factoryFor(s));
    ASSERT_FALSE(d->Connect());

    ASSERT_FALSE(d->Write("ns=2;s=Flag", Value{true}));
    ASSERT_EQ(s.writes.size(), 1u);
    const WriteValue& w = s.writes[0];
    EXPECT_EQ(w.attribute, kAttributeValue);
    ASSERT_TRUE(w.value.value);
    EXPECT_EQ(w.value.value->type, BuiltinType::Boolean);
    EXPECT_FALSE(w.value.status);
    EXPECT_FALSE(w.value.sourceTimestamp);
    EXPECT_FALSE(w.value.serverTimestamp);
    // No type look-up for anything but numbers.
    EXPECT_TRUE(s.reads.empty());

    // A bad status for the node, or none at all, is an error of this write and not of the session:
    // the client count stays at 1.
    s.writeResults = {0x803B0000};
    EXPECT_EQ(d->Write("ns=2;s=Flag", Value{false}).text().rfind("OPC UA Write status error: ", 0), 0u);
    s.writeResults = {};
    EXPECT_EQ(d->Write("ns=2;s=Flag", Value{false}).text(), "OPC UA Write returned no status results");
    EXPECT_EQ(s.created, 1);
}

TEST(OpcUaDriver, NumbersAreWrittenAsTheNodesTypeLearnedOncePerSession) {
    Script s;
    auto d = std::make_shared<OpcUaDriver>(kUrl, factoryFor(s));
    ASSERT_FALSE(d->Connect());

    ASSERT_FALSE(d->Write("ns=1;i=6", Value{42.0}));   // an Int32 node
    ASSERT_FALSE(d->Write("ns=1;i=6", Value{-7.0}));
    ASSERT_FALSE(d->Write("ns=1;i=11", Value{21.5}));  // a Double node
    ASSERT_FALSE(d->Write("ns=1;s=X", Value{3.0}));    // type unknown: Float
    ASSERT_EQ(s.writes.size(), 4u);
    EXPECT_EQ(s.writes[0].value.value->type, BuiltinType::Int32);
    EXPECT_EQ(s.writes[1].value.value->values[0], Scalar{std::int32_t{-7}});
    EXPECT_EQ(s.writes[2].value.value->type, BuiltinType::Double);
    EXPECT_EQ(s.writes[3].value.value->type, BuiltinType::Float);
    // One look-up per known node; the unknown one is asked again next time.
    EXPECT_EQ(s.reads.size(), 3u);

    // A number that does not fit sends nothing.
    EXPECT_EQ(d->Write("ns=1;i=3", Value{300.0}).text(),
              "OPC UA Write value error: 300 does not fit the node's data type Byte");
    EXPECT_EQ(s.writes.size(), 4u);

    // A new session learns again.
    s.state = ConnState::Disconnected;
    CaptureStderr();
    ASSERT_FALSE(d->Write("ns=1;i=6", Value{1.0}));
    GetCapturedStderr();
    s.state = ConnState::Connected;
    // Three earlier look-ups, the one for the Byte node, and a fresh one for i=6: the types
    // learned go with the old session.
    EXPECT_EQ(s.reads.size(), 5u);
}

TEST(OpcUaDriver, CloseClosesTheClientAndTheNextCallReconnects) {
    Script s;
    auto d = std::make_shared<OpcUaDriver>(kUrl, factoryFor(s));
    ASSERT_FALSE(d->Connect());
    EXPECT_FALSE(d->Close());
    EXPECT_EQ(s.closed, 1);
    s.readResults = {valueOf(int32(1))};
    CaptureStderr();
    EXPECT_FALSE(d->Read("i=85").err);
    // The script still says Connected after Close, so the driver itself has to know that its
    // client is closed. It treats this like a lost session, with the same log line, instead of
    // refusing the call.
    EXPECT_NE(GetCapturedStderr().find("Session lost"), std::string::npos);
    EXPECT_EQ(s.created, 2);
}

}  // namespace
}  // namespace tarnel::opcua
