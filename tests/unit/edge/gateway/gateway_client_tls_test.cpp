// The gateway client over HTTPS against a scripted server with a
// self-signed certificate made for the test.
#include "gateway_test_support.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace tarnel::edge {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

// The certificates are made once for the suite and shared through the static dir_, while each test
// gets a fresh fixture and so an io_context of its own. Client and server both run on that
// io_context, so nothing moves between them except while readOnce() runs it.
class GatewayClientTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/tarnel-edge-tls-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_TRUE(makeCertificate("server", "/CN=localhost", "DNS:localhost,IP:127.0.0.1"));
        // Names neither address nor host the server is reached by, so a client that trusts it can
        // still fail on the name alone.
        ASSERT_TRUE(makeCertificate("elsewhere", "/CN=elsewhere.test", "DNS:elsewhere.test"));
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // A self-signed certificate with its key: <name>.crt and <name>.key.
    static bool makeCertificate(const std::string& name, const std::string& subject, const std::string& names) {
        // The shell reads this line, so the arguments must hold no single quote. -nodes leaves the
        // key unencrypted, which lets serverContext() load it without a passphrase. Being
        // self-signed, the .crt also serves as the client's CA file.
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '" + subject +
            "' -addext 'subjectAltName=" + names + "' -keyout '" + file(name + ".key") + "' -out '" +
            file(name + ".crt") + "' >/dev/null 2>&1";
        // Zero means that the shell found openssl and that it succeeded. Its output is discarded,
        // so a failure shows only as the failed assertion in SetUpTestSuite().
        return std::system(command.c_str()) == 0;
    }
    static std::string file(const std::string& name) { return (fs::path(dir_) / name).string(); }

    // The server keeps only a pointer to its context, so a test must hold the returned value in a
    // local declared before the server.
    boost::asio::ssl::context serverContext(const std::string& name) {
        boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
        context.use_certificate_chain_file(file(name + ".crt"));
        context.use_private_key_file(file(name + ".key"), boost::asio::ssl::context::pem);
        return context;
    }

    // Starts one read and runs io until its callback has stored the outcome, which also drives the
    // server's side of the exchange. A second call on the same client therefore starts only after
    // the first read has finished. Errors come back inside the outcome, and an empty result means
    // that no callback came within runUntil()'s limit.
    std::optional<ReadOutcome> readOnce(GatewayClient& client) {
        std::optional<ReadOutcome> read;
        client.readMany("c1", {"hr:0", "hr:1"}, [&](ReadOutcome o) { read = std::move(o); });
        EXPECT_TRUE(runUntil(io, [&] { return read.has_value(); }));
        return read;
    }

    static inline std::string dir_;
    // As a fixture member it outlives the servers, clients and sockets that the test bodies create
    // on it.
    boost::asio::io_context io;
};

// Ignores the request's index, so the answer depends on the request's content only.
ScriptedReply likeTheGateway(const SeenRequest& request, std::size_t) { return gatewayLikeReply(request); }

TEST_F(GatewayClientTlsTest, TrustedThroughTheCaFileOverOneKeptAliveConnection) {
    auto context = serverContext("server");
    ScriptedHttpServer server(io, likeTheGateway, &context);
    // By address: verified against the certificate's IP name, no server name sent.
    GatewayClient client(io, GatewayTarget{server.url(), "t0k", file("server.crt"), 10000ms});
    for (int i = 0; i < 3; ++i) {
        const auto read = readOnce(client);
        ASSERT_EQ(read->error.status, CallStatus::ok) << read->error.text;
        // gatewayLikeReply() returns one result per address, and readOnce() asks for two.
        EXPECT_EQ(read->items.size(), 2u);
    }
    // Counted at the TCP accept, so 1 after three reads shows that the later two reused the first
    // connection.
    EXPECT_EQ(server.accepted, 1);
    ASSERT_EQ(server.requests.size(), 3u);
    EXPECT_EQ(server.requests[2].authorization, "Bearer t0k");
    // The server adds one entry per handshake, so the single empty entry shows both that there was
    // one handshake and that it carried no name.
    EXPECT_EQ(server.serverNames, (std::vector<std::string>{""}));
}

TEST_F(GatewayClientTlsTest, AHostNameIsSentAsTheServerNameAndVerified) {
    auto context = serverContext("server");
    ScriptedHttpServer server(io, likeTheGateway, &context);
    // The URL is built by hand because server.url() gives the address, and a name is needed here
    // for the client to send one.
    GatewayClient client(io, GatewayTarget{"https://localhost:" + std::to_string(server.port()), "", file("server.crt"),
                                           10000ms});
    const auto read = readOnce(client);
    ASSERT_EQ(read->error.status, CallStatus::ok) << read->error.text;
    EXPECT_EQ(server.serverNames, (std::vector<std::string>{"localhost"}));
    // The Host header carries the port as well, while the TLS server name above is the bare host.
    EXPECT_EQ(server.requests[0].host, "localhost:" + std::to_string(server.port()));
}

TEST_F(GatewayClientTlsTest, AnUntrustedOrMisnamedCertificateIsRefusedBeforeAnyRequest) {
    struct Case {
        const char* name;
        const char* certificate;  // the server's
        std::string caFile;       // the client's; "" for the system's
        const char* text;
    };
    const Case cases[] = {
        {"not in the system's CAs", "server", "", "certificate verify failed"},
        {"another name", "elsewhere", file("elsewhere.crt"), "certificate verify failed"},
        {"CA file missing", "server", file("missing.crt"), "CA file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = serverContext(c.certificate);
        ScriptedHttpServer server(io, likeTheGateway, &context);
        GatewayClient client(io, GatewayTarget{server.url(), "", c.caFile, 10000ms});
        const auto read = readOnce(client);
        EXPECT_EQ(read->error.status, CallStatus::unreachable);
        EXPECT_NE(read->error.text.find(c.text), std::string::npos) << read->error.text;
        // A request is recorded only after a completed handshake and a full read, so an empty list
        // shows that none got through.
        EXPECT_TRUE(server.requests.empty());
    }
}

TEST_F(GatewayClientTlsTest, ReadResentWhenTheKeptAliveTlsConnectionIsLost) {
    auto context = serverContext("server");
    ScriptedHttpServer server(io, [](const SeenRequest& request, std::size_t index) {
        // Index 1 is the second read's first attempt: it arrives on the kept connection, is
        // recorded, and then loses that connection. The resend has index 2 and is answered
        // normally.
        if (index == 1) return ScriptedReply{ReplyAction::closeWithoutAnswer, 0, ""};
        return gatewayLikeReply(request);
    }, &context);
    GatewayClient client(io, GatewayTarget{server.url(), "", file("server.crt"), 10000ms});
    ASSERT_EQ(readOnce(client)->error.status, CallStatus::ok);
    const auto read = readOnce(client);
    EXPECT_EQ(read->error.status, CallStatus::ok) << read->error.text;
    // The first read, the attempt that was lost and its resend.
    EXPECT_EQ(server.requests.size(), 3u);
    EXPECT_EQ(server.accepted, 2);
}

TEST_F(GatewayClientTlsTest, AListenerThatNeverHandshakesIsUnreachableAfterTheTimeout) {
    boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::socket held(io);
    // Completes while readOnce() runs io. Nothing ever reads from the held socket, so the client's
    // handshake gets no reply.
    listener.async_accept(held, [](boost::system::error_code) {});
    // 300 ms is far below runUntil()'s 30 s, so it is the client's own timeout that ends the read.
    GatewayClient client(io, GatewayTarget{"https://127.0.0.1:" + std::to_string(listener.local_endpoint().port()), "",
                                           file("server.crt"), 300ms});
    const auto read = readOnce(client);
    EXPECT_EQ(read->error.status, CallStatus::unreachable);
    EXPECT_EQ(read->error.text, "no answer within 300 ms");
    EXPECT_TRUE(held.is_open());  // it was accepted and kept: the handshake is what hung
}

}  // namespace
}  // namespace tarnel::edge
