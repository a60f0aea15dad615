// The security fields of an OPC UA /connect: what is refused and with which
// text, the identifier each target gets, the password digest, and the
// settings every client of a driver is built with.
#include <gtest/gtest.h>

#include <mutex>

#include "protocols/opcua/opcua.h"

namespace tarnel::opcua {
namespace {

// Builds one /connect request from its security fields. Host and port stay fixed, so two requests
// can differ only in policy, mode, username and password. Empty strings are passed on as they are,
// which lets the tests tell a missing field from an explicit "None".
ConnectReq request(std::string policy, std::string mode, std::string user = "", std::string password = "") {
    ConnectReq req;
    req.Protocol = "opcua";
    req.URL = "opc.tcp://h:4840";
    req.SecurityPolicy = std::move(policy);
    req.SecurityMode = std::move(mode);
    req.Username = std::move(user);
    req.Password = std::move(password);
    return req;
}

// securityRefusal gives an empty string for an acceptable request and the full refusal text
// otherwise. Policy and mode names must match exactly, case included, and a policy URI is not
// taken for its short name. An empty policy counts as None, so SignAndEncrypt with no policy is
// refused just as Sign with "None" is.
TEST(OpcUaSecurityFields, Refusals) {
    // The order of this list is part of the expected text, since each policy refusal is compared
    // as a whole.
    const std::string policies = "None, Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss";
    const struct {
        ConnectReq req;
        std::string want;
    } cases[] = {
        {request("Basic256", ""),
         "unsupported OPC UA security policy \"Basic256\": it is deprecated; use one of " + policies},
        {request("Basic128Rsa15", "Sign"),
         "unsupported OPC UA security policy \"Basic128Rsa15\": it is deprecated; use one of " + policies},
        {request("basic256sha256", ""), "unsupported OPC UA security policy \"basic256sha256\": use one of " + policies},
        {request("Aes256", ""), "unsupported OPC UA security policy \"Aes256\": use one of " + policies},
        {request("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", ""),
         "unsupported OPC UA security policy \"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256\": use one "
         "of " + policies},
        {request("Basic256Sha256", "Encrypt"),
         "unsupported OPC UA security mode \"Encrypt\": use one of None, Sign, SignAndEncrypt"},
        {request("", "sign"), "unsupported OPC UA security mode \"sign\": use one of None, Sign, SignAndEncrypt"},
        {request("Basic256Sha256", "None"),
         "OPC UA security policy Basic256Sha256 needs security mode Sign or SignAndEncrypt, not None"},
        {request("None", "Sign"), "OPC UA security mode Sign needs a security policy other than None"},
        {request("", "SignAndEncrypt"), "OPC UA security mode SignAndEncrypt needs a security policy other than None"},
        {request("", "", "", "secret"), "an OPC UA password needs a username"},
        {request("Basic256Sha256", "", "", "secret"), "an OPC UA password needs a username"},
        {request("", "", "alice", ""), "an OPC UA username needs a password"},
    };
    // Comparing the whole string also proves that a request gets a single refusal, with nothing
    // appended to it.
    for (const auto& c : cases) EXPECT_EQ(securityRefusal(c.req), c.want) << c.req.SecurityPolicy << "/" << c.req.SecurityMode;
    // An empty mode is accepted with or without a policy, and a username with its password is
    // accepted under policy None. The temporary list lives until the loop ends, so binding its
    // elements by reference is valid.
    for (const ConnectReq& fine : {request("", ""), request("None", "None"), request("None", "", "alice", "pw"),
                                   request("Basic256Sha256", ""), request("Aes128_Sha256_RsaOaep", "Sign"),
                                   request("Aes256_Sha256_RsaPss", "SignAndEncrypt", "bob", "pw")})
        EXPECT_EQ(securityRefusal(fine), "") << fine.SecurityPolicy << "/" << fine.SecurityMode;
}

// The identifier is "opcua:" and the URL, followed by "#policy/mode" when there is a policy or a
// user, and by "/user" when there is one. Defaults are resolved first: Basic256Sha256 with an
// empty mode gives "#Basic256Sha256/SignAndEncrypt", and two empty fields give the same identifier
// as None with None. Requests that differ only in password therefore share an identifier.
TEST(OpcUaSecurityFields, IdentifiersNameTheTargetAndNeverThePassword) {
    const auto store = std::make_shared<security::PkiStore>(security::PkiSettings{"/nonexistent/pki", {}, {}, "urn:x", ""});
    const struct {
        ConnectReq req;
        const char* id;
    } cases[] = {
        {request("", ""), "opcua:opc.tcp://h:4840"},
        {request("None", "None"), "opcua:opc.tcp://h:4840"},
        {request("None", "", "alice", "pw"), "opcua:opc.tcp://h:4840#None/None/alice"},
        {request("Basic256Sha256", ""), "opcua:opc.tcp://h:4840#Basic256Sha256/SignAndEncrypt"},
        {request("Basic256Sha256", "", "alice", "pw"), "opcua:opc.tcp://h:4840#Basic256Sha256/SignAndEncrypt/alice"},
        {request("Aes128_Sha256_RsaOaep", "Sign"), "opcua:opc.tcp://h:4840#Aes128_Sha256_RsaOaep/Sign"},
        {request("Aes256_Sha256_RsaPss", "SignAndEncrypt", "b@b", "pw"),
         "opcua:opc.tcp://h:4840#Aes256_Sha256_RsaPss/SignAndEncrypt/b@b"},
    };
    // createFunc is not called here, so the plans are inspected without building a client,
    // although the real factory is passed in.
    for (const auto& c : cases) {
        ConnectPlan plan = opcuaConnector(c.req, store, NewClient);
        EXPECT_EQ(plan.connID, c.id);
        EXPECT_TRUE(plan.admit) << c.id;
    }
}

TEST(OpcUaSecurityFields, PasswordDigests) {
    // All four start zeroed, so a digest that was never filled in would equal another one.
    PasswordDigest a{}, again{}, other{}, empty{};
    // These are assertions because the comparisons below mean nothing after a failure: two digests
    // left at zero would pass as the same password.
    ASSERT_TRUE(digestPassword("secret", a));
    ASSERT_TRUE(digestPassword("secret", again));
    ASSERT_TRUE(digestPassword("secreT", other));
    // An empty password can be digested too, and its digest must differ from that of a real one.
    ASSERT_TRUE(digestPassword("", empty));
    EXPECT_TRUE(sameDigest(a, again));
    EXPECT_FALSE(sameDigest(a, other));
    EXPECT_FALSE(sameDigest(a, empty));
    // Keyed per process: not the bare SHA-256 of the password.
    const PasswordDigest sha256OfSecret = {0x2b, 0xb8, 0x0d, 0x53, 0x7b, 0x1d, 0xa3, 0xe3, 0x8b, 0xd3, 0x03,
                                           0x61, 0xaa, 0x85, 0x56, 0x86, 0xbd, 0xe0, 0xea, 0xcd, 0x71, 0x62,
                                           0xfe, 0xf6, 0xa2, 0x5f, 0xe9, 0x7b, 0xf5, 0x27, 0xa2, 0x5b};
    EXPECT_FALSE(sameDigest(a, sha256OfSecret));
}

// A client that connects at once and records the settings it was built with.
struct Built {
    // Guards both fields below. The factory, the clients' State and the test itself take it.
    std::mutex mu;
    // One entry for each client built, in order of building; a client's index is its position
    // here.
    std::vector<ClientSettings> settings;
    std::size_t lostBelow = 0;  // clients built before this many report Disconnected
};

// Stands in for a network client: each call succeeds at once, and only State can change, through
// the shared Built. It keeps a reference to that Built, which must outlive it.
class RecordedClient final : public Client {
public:
    RecordedClient(Built& b, std::size_t index) : b_(b), index_(index) {}
    Error Connect() override { return {}; }
    // Computed on each call instead of stored, so the test can turn a client that is already
    // connected into a lost one by raising lostBelow.
    ConnState State() const override {
        std::lock_guard lock(b_.mu);
        // With lostBelow at 0 no client is lost. At 1, client 0 reports Disconnected while its
        // replacement, client 1, reports Connected.
        return index_ < b_.lostBelow ? ConnState::Disconnected : ConnState::Connected;
    }
    // Takes no lock: the test closes the driver while holding mu, and a std::mutex must not be
    // locked twice by one thread.
    Error Close() override { return {}; }
    Error Read(const std::vector<ReadValueId>& nodes, double, Timestamps, std::vector<DataValue>& results) override {
        // One result for each requested node, whatever the node is, so the caller can match
        // results to nodes by position.
        results.assign(nodes.size(), DataValue{});
        for (DataValue& d : results) {
            Variant v;
            v.type = BuiltinType::Boolean;
            v.values.push_back(true);
            d.value = v;
        }
        return {};
    }
    Error Write(const std::vector<WriteValue>& nodes, std::vector<StatusCode>& results) override {
        results.assign(nodes.size(), kGood);
        return {};
    }

private:
    Built& b_;
    const std::size_t index_;
};

// The returned factory captures b by reference, so b must outlive the factory and any plan holding
// it.
ClientFactory recording(Built& b) {
    return [&b](const ClientSettings& settings, std::unique_ptr<Client>& out) {
        std::lock_guard lock(b.mu);
        b.settings.push_back(settings);
        // The settings are pushed first, so size() - 1 is this client's own position: 0 for the
        // first client, 1 for the second.
        out = std::make_unique<RecordedClient>(b, b.settings.size() - 1);
        return Error{};
    };
}

// Runs a driver through creation, a lost session and a rebuild, then checks that both clients were
// built with the same resolved target. An empty mode must have become SignAndEncrypt where there
// is a policy, and None where there is not.
TEST(OpcUaSecurityFields, EveryClientOfTheDriverGetsTheTarget) {
    const auto store = std::make_shared<security::PkiStore>(security::PkiSettings{"/nonexistent/pki", {}, {}, "urn:x", ""});
    const struct {
        ConnectReq req;
        const char* policy;
        SecurityMode mode;
        const char* user;
        const char* password;
        // False only for the request with neither policy nor user; a user under policy None still
        // gets the store.
        bool withStore;
    } cases[] = {
        {request("", ""), "None", SecurityMode::None, "", "", false},
        {request("None", "", "alice", "pw1"), "None", SecurityMode::None, "alice", "pw1", true},
        {request("Basic256Sha256", ""), "Basic256Sha256", SecurityMode::SignAndEncrypt, "", "", true},
        {request("Aes256_Sha256_RsaPss", "Sign", "bob", "p w"), "Aes256_Sha256_RsaPss", SecurityMode::Sign, "bob",
         "p w", true},
    };
    for (const auto& c : cases) {
        Built b;
        ConnectPlan plan = opcuaConnector(c.req, store, recording(b));
        CreateResult r = plan.createFunc();
        ASSERT_FALSE(r.err) << r.err.text();
        // A lost session: the next call builds a new client with the same target.
        {
            // The lock ends with this block. Read goes on to ask for the state and to build a
            // client, and both of those take mu.
            std::lock_guard lock(b.mu);
            b.lostBelow = 1;
        }
        // Captures what is logged during the rebuild, so it can be searched for the password.
        testing::internal::CaptureStderr();
        ReadResult read = r.driver->Read("i=2259");
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(read.err) << read.err.text();
        // An empty password is skipped because find("") matches at position 0 and the check would
        // always fail.
        if (*c.password != '\0') {
            EXPECT_EQ(logged.find(c.password), std::string::npos) << logged;
        }
        std::lock_guard lock(b.mu);
        // One client from createFunc and one from the read after the loss. It is an assertion so
        // that the loop below cannot pass on an empty or short list.
        ASSERT_EQ(b.settings.size(), 2u) << c.policy;
        for (const ClientSettings& s : b.settings) {
            EXPECT_EQ(s.url, "opc.tcp://h:4840");
            EXPECT_EQ(s.securityPolicy, c.policy);
            EXPECT_EQ(s.securityMode, c.mode);
            EXPECT_EQ(s.username, c.user);
            EXPECT_EQ(std::string(s.password.begin(), s.password.end()), c.password);
            // Compares shared pointers, so the client must hold this very store and not an equal
            // one.
            EXPECT_EQ(s.pki, c.withStore ? store : nullptr) << c.policy;
        }
        // An empty text means the plan admits its own request to the driver it created.
        EXPECT_EQ(plan.admit(r.driver), "") << c.policy;
        (void)r.driver->Close();
    }
}

}  // namespace
}  // namespace tarnel::opcua
