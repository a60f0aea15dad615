// Choosing the server's endpoint, the session's signatures and the user
// name token: which endpoint is taken, the text that lists what a server
// offers, signatures that check only with the right certificate and nonce,
// and a password that is encrypted as the token policy asks or, when it
// would go in the clear over a channel that is not encrypted, not sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "own_certificate.h"
#include "protocols/opcua/client/session_security.h"
#include "protocols/opcua/encoding/binary.h"
#include "protocols/opcua/encoding/builtin_codec.h"

namespace tarnel::opcua::steps {
namespace {

// Runs the three steps of opening a session on hand-built data, with no server or socket.
// endpoint() and token() make the descriptions a server would send, and chooseEndpoint and
// userNameToken are driven from tables of them. For the signatures and the password the test plays
// both ends: it holds the server's private key too, so it can sign as the server and decrypt what
// the client made. Expected errors are compared by their full text in most places, so rewording a
// message breaks these tests.
const std::string kBasic = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
const std::string kAes128 = "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
const std::string kNone = "http://opcfoundation.org/UA/SecurityPolicy#None";

// The mode is the raw number of the wire format, as the descriptions carry it: 1 is None, 2 is
// Sign and 3 is SignAndEncrypt. Callers that hold a SecurityMode cast it.
msg::EndpointDescription endpoint(const std::string& policy, std::uint32_t mode, std::vector<msg::UserTokenPolicy> tokens) {
    msg::EndpointDescription e;
    e.securityPolicyUri = UaString{policy};
    e.securityMode = mode;
    e.userIdentityTokens = std::move(tokens);
    return e;
}
// Without a policy the URI stays null, not empty. A null URI means that the token follows the
// policy of its endpoint, which the first row of the password table relies on.
msg::UserTokenPolicy token(std::uint32_t type, const std::string& id, std::optional<std::string> policy = {}) {
    msg::UserTokenPolicy t;
    t.tokenType = type;
    t.policyId = UaString{id};
    t.securityPolicyUri = UaString{std::move(policy)};
    return t;
}

using tarnel::opcua::testing::makeOwnCertificate;

TEST(SessionSecurity, ChoosesTheEndpointOfPolicyModeAndTokenOrListsTheOffers) {
    // Each policy id occurs once, so the id alone tells which endpoint and token were taken. The
    // "user-none" token names Basic256Sha256 while its endpoint is None: the choice must go by the
    // endpoint's policy, not the token's. The order counts too, since the refusal text below lists
    // the offers in it.
    const std::vector<msg::EndpointDescription> offers = {
        endpoint(kNone, 1, {token(msg::kTokenAnonymous, "anon"), token(msg::kTokenUserName, "user-none", kBasic)}),
        endpoint(kBasic, 2, {token(msg::kTokenUserName, "user-sign")}),
        endpoint(kBasic, 3, {token(msg::kTokenAnonymous, "anon-enc"), token(msg::kTokenUserName, "user-enc")}),
    };
    // The two refused rows differ. Basic256Sha256 with Sign is offered but takes no anonymous
    // user, and Aes128_Sha256_RsaOaep is not offered at all.
    struct Case {
        const char* policy;
        SecurityMode mode;
        std::uint32_t tokenType;
        const char* chosenToken;  // null: refused
    } cases[] = {
        {"Basic256Sha256", SecurityMode::SignAndEncrypt, msg::kTokenUserName, "user-enc"},
        {"Basic256Sha256", SecurityMode::Sign, msg::kTokenUserName, "user-sign"},
        {"Basic256Sha256", SecurityMode::SignAndEncrypt, msg::kTokenAnonymous, "anon-enc"},
        {"None", SecurityMode::None, msg::kTokenUserName, "user-none"},
        {"Basic256Sha256", SecurityMode::Sign, msg::kTokenAnonymous, nullptr},
        {"Aes128_Sha256_RsaOaep", SecurityMode::Sign, msg::kTokenUserName, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " " + modeName(static_cast<std::uint32_t>(c.mode)));
        msg::EndpointDescription chosen;
        // The lookup gives a pointer that is dereferenced unchecked, so a row may only use short
        // names that findPolicyByShortName knows.
        Error err = chooseEndpoint(offers, *security::findPolicyByShortName(c.policy), c.mode, c.tokenType, chosen);
        if (c.chosenToken) {
            ASSERT_FALSE(err) << err.text();
            EXPECT_EQ(tokenPolicy(chosen, c.tokenType)->policyId.value, std::optional<std::string>(c.chosenToken));
        } else {
            ASSERT_TRUE(err);
        }
    }
    msg::EndpointDescription chosen;
    // A refusal names what was asked for, then every offer in list order with its token types, so
    // that a user can pick a setting that works.
    EXPECT_EQ(chooseEndpoint(offers, *security::findPolicyByShortName("Aes128_Sha256_RsaOaep"), SecurityMode::Sign,
                             msg::kTokenUserName, chosen)
                  .text(),
              "opcua: the server offers no endpoint for Aes128_Sha256_RsaOaep/Sign with a user name; it offers "
              "None/None (Anonymous, UserName), Basic256Sha256/Sign (UserName), Basic256Sha256/SignAndEncrypt "
              "(Anonymous, UserName)");
    // An empty list has an ending of its own instead of a list with nothing in it.
    EXPECT_EQ(chooseEndpoint({}, *security::findPolicyByShortName("Basic256Sha256"), SecurityMode::Sign,
                             msg::kTokenAnonymous, chosen)
                  .text(),
              "opcua: the server offers no endpoint for Basic256Sha256/Sign with anonymous users; it offers no "
              "endpoints");
}

// One policy signs with PKCS #1 v1.5 padding and the other with PSS, so both kinds of RSA
// signature make the round trip.
TEST(SessionSecurity, SignaturesCheckOnlyOverTheirOwnCertificateAndNonce) {
    auto client = makeOwnCertificate("client");
    auto server = makeOwnCertificate("server");
    for (const char* name : {"Basic256Sha256", "Aes256_Sha256_RsaPss"}) {
        SCOPED_TRACE(name);
        // The server's view: its own key, our certificate as the peer's.
        ChannelCredentials serverSide;
        serverSide.policy = security::findPolicyByShortName(name);
        serverSide.own = server;
        serverSide.serverCertificate = client->der;
        // Called once the policy, our own key and the peer's certificate are set. It returns an
        // Error, so false means success.
        ASSERT_FALSE(serverSide.complete());
        ChannelCredentials clientSide;
        clientSide.policy = serverSide.policy;
        clientSide.own = client;
        clientSide.serverCertificate = server->der;
        ASSERT_FALSE(clientSide.complete());

        const std::vector<std::uint8_t> nonce(32, 0x42);
        // What the server signs in CreateSession: our certificate and nonce.
        msg::SignatureData signature;
        // The server's key signs the client's certificate together with the nonce. The check below
        // is given only the nonce, because the client has its own certificate in its credentials.
        ASSERT_FALSE(clientSignature(serverSide, client->der, nonce, signature));
        EXPECT_EQ(signature.algorithm.value, std::optional<std::string>(std::string(serverSide.policy->asymmetricSignatureUri)));
        EXPECT_FALSE(checkServerSignature(clientSide, signature, nonce));
        std::vector<std::uint8_t> otherNonce = nonce;
        // One bit is enough: byte 5 goes from 0x42 to 0x43 and the signature must no longer check.
        otherNonce[5] ^= 1;
        EXPECT_EQ(checkServerSignature(clientSide, signature, otherNonce).text(),
                  "opcua: the server's CreateSession signature does not check");
        // The signature bytes stay valid and only the algorithm URI changes, so this fails only if
        // the check compares the URI with the policy's.
        msg::SignatureData wrongAlgorithm = signature;
        wrongAlgorithm.algorithm = UaString{"http://www.w3.org/2000/09/xmldsig#rsa-sha1"};
        EXPECT_TRUE(checkServerSignature(clientSide, wrongAlgorithm, nonce));
    }
}

// The password as the server reads it back: length, password, nonce.
std::string decryptPassword(const security::OwnCertificate& server, const ExtensionObject& token,
                            const security::SecurityPolicy& policy, std::string& algorithm) {
    // The body is a run of strings without field names, so they must be read in exactly this
    // order: policy id, user, password, algorithm.
    Reader r(std::span(reinterpret_cast<const std::uint8_t*>(token.body.data()), token.body.size()));
    std::optional<std::string> policyId, user, password, alg;
    EXPECT_FALSE(r.string(policyId));
    EXPECT_FALSE(r.string(user));
    EXPECT_FALSE(r.string(password));
    EXPECT_FALSE(r.string(alg));
    algorithm = alg.value_or("(null)");
    // A null algorithm means the password went as plain bytes, with no length in front and no
    // nonce behind, so there is nothing to decrypt.
    if (!alg) return password.value_or("");
    security::SecretBytes plain;
    // The policy must be the one the password was encrypted with, which can differ from the
    // endpoint's: the OAEP hash is SHA-1 for Basic256Sha256 but SHA-256 for Aes256_Sha256_RsaPss.
    EXPECT_FALSE(security::rsaOaepDecrypt(
        server.privateKey, policy.asymmetricEncryption,
        std::span(reinterpret_cast<const std::uint8_t*>(password->data()), password->size()), plain));
    return std::string(plain.begin(), plain.end());
}

TEST(SessionSecurity, PasswordsAreEncryptedAsTheTokenPolicyAsksAndNeverSentInTheClearUnencrypted) {
    auto server = makeOwnCertificate("server");
    const std::vector<std::uint8_t> nonce = {1, 2, 3, 4};
    // A token policy overrides the endpoint's, and a missing one falls back on it. So a None
    // endpoint still encrypts when the token asks for Basic256Sha256. With None for the token the
    // channel decides: SignAndEncrypt hides the password and lets it pass, while Sign only
    // protects it from change and is refused.
    struct Case {
        std::string endpointPolicy;
        std::optional<std::string> tokenPolicy;
        SecurityMode mode;
        const char* algorithm;  // null: refused
    } cases[] = {
        {kBasic, std::nullopt, SecurityMode::SignAndEncrypt, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
        {kNone, kBasic, SecurityMode::None, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
        {kBasic, kAes128, SecurityMode::Sign, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
        {kBasic, std::string("http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss"), SecurityMode::Sign,
         "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256"},
        {kBasic, kNone, SecurityMode::SignAndEncrypt, "(null)"},
        {kBasic, kNone, SecurityMode::Sign, nullptr},
        {kNone, std::nullopt, SecurityMode::None, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpointPolicy + " / " + c.tokenPolicy.value_or("-"));
        msg::EndpointDescription e =
            endpoint(c.endpointPolicy, static_cast<std::uint32_t>(c.mode), {token(msg::kTokenUserName, "pw", c.tokenPolicy)});
        UserNameLogin login;
        login.userName = "alice";
        login.password = security::SecretString("wonder land");
        // The login keeps a pointer, so the description must live until userNameToken has
        // returned.
        login.endpoint = &e;
        login.channelMode = c.mode;
        login.serverCertificate = server->der;
        ExtensionObject out;
        Error err = userNameToken(login, nonce, out);
        if (!c.algorithm) {
            EXPECT_EQ(err.text(),
                      "opcua: the server would take the password in the clear over a channel that is not encrypted; "
                      "it was not sent");
            continue;
        }
        ASSERT_FALSE(err) << err.text();
        // Stays null when the password is to go unencrypted, which is a success and not an error.
        // The checks below branch on it.
        const security::SecurityPolicy* used = nullptr;
        ASSERT_FALSE(passwordPolicy(e, used));
        std::string algorithm;
        // The None policy only fills the reference parameter: with a null algorithm
        // decryptPassword returns before it uses the policy.
        std::string plain = decryptPassword(*server, out, used ? *used : *security::findPolicyByShortName("None"), algorithm);
        EXPECT_EQ(algorithm, c.algorithm);
        if (used) {
            // The length is a little-endian 32-bit number that counts password and nonce: 11 + 4 =
            // 15, or 0x0f. The explicit size of 4 is needed because a C string would end at the
            // first zero byte.
            EXPECT_EQ(plain, std::string("\x0f\x00\x00\x00", 4) + "wonder land" + std::string("\x01\x02\x03\x04", 4));
        } else {
            EXPECT_EQ(plain, "wonder land");
        }
    }
    // The endpoint's own policy is supported, yet the token's is not. The answer must be an error,
    // not a quiet fall back to the endpoint's.
    msg::EndpointDescription old =
        endpoint(kBasic, 3, {token(msg::kTokenUserName, "pw", "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15")});
    const security::SecurityPolicy* used = nullptr;
    EXPECT_EQ(passwordPolicy(old, used).text(),
              "opcua: the server asks for the password to be encrypted with security policy "
              "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15, which is not supported");
}

}  // namespace
}  // namespace tarnel::opcua::steps
