#include "protocols/opcua/client/security/key_derivation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tarnel::opcua::security {
namespace {

using testing::bytesOf;
using testing::fromHex;
using testing::hexAfter;
using testing::run;
using testing::toHex;

// The TLS 1.2 PRF test vector for SHA-256, as posted to the IETF TLS
// working group's list (PRF(secret, "test label", seed), 100 bytes). The
// PRF is P_SHA256(secret, label + seed).
TEST(PSha256, TlsPrfVector) {
    const auto secret = fromHex("9bbe436ba940f017b17652849a71db35");
    auto seed = bytesOf("test label");
    const auto random = fromHex("a0ba9f936cda311827a6f796ffd5198c");
    seed.insert(seed.end(), random.begin(), random.end());
    const std::string expected =
        "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a"
        "6b301791e90d35c9c9a46b4e14baf9af0fa022f7077def17abfd3797c0564bab"
        "4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff701"
        "87347b66";

    SecretBytes out;
    ASSERT_FALSE(pSha256(secret, seed, 100, out));
    EXPECT_EQ(toHex(out), expected);

    // Shorter outputs are prefixes of the longer one, across the 32-byte
    // HMAC boundaries.
    for (std::size_t length : {0u, 1u, 31u, 32u, 33u, 64u, 65u}) {
        SCOPED_TRACE(length);
        SecretBytes part;
        ASSERT_FALSE(pSha256(secret, seed, length, part));
        EXPECT_EQ(toHex(part), expected.substr(0, 2 * length));
    }
}

// P_SHA256 of the openssl tool: its TLS1-PRF with the whole seed in one
// piece and no label is P_SHA256(secret, seed).
std::vector<std::uint8_t> opensslPSha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed,
                                         std::size_t length) {
    const auto result = run("openssl kdf -keylen " + std::to_string(length) +
                            " -kdfopt digest:SHA256 -kdfopt hexsecret:" + toHex(secret) +
                            " -kdfopt hexseed:" + toHex(seed) + " TLS1-PRF");
    EXPECT_EQ(result.status, 0) << "openssl kdf failed";
    return fromHex(result.output);
}

std::vector<std::uint8_t> counting(std::uint8_t first, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

struct SplitCase {
    const char* policy;
    std::size_t signing, encrypting, iv;
};

TEST(DeriveChannelKeys, EachPolicySplitsPSha256OfTheNoncesInOrder) {
    const auto clientNonce = counting(0x00, 32);
    const auto serverNonce = counting(0x80, 32);
    for (const SplitCase& c : {SplitCase{"Basic256Sha256", 32, 32, 16}, SplitCase{"Aes128_Sha256_RsaOaep", 32, 16, 16},
                               SplitCase{"Aes256_Sha256_RsaPss", 32, 32, 16}}) {
        SCOPED_TRACE(c.policy);
        const SecurityPolicy* policy = findPolicyByShortName(c.policy);
        ASSERT_NE(policy, nullptr);
        ChannelKeys keys;
        ASSERT_FALSE(deriveChannelKeys(*policy, clientNonce, serverNonce, keys));

        const std::size_t total = c.signing + c.encrypting + c.iv;
        // The client's keys: secret = server nonce, seed = client nonce;
        // the server's the other way round.
        const auto clientStream = opensslPSha256(serverNonce, clientNonce, total);
        const auto serverStream = opensslPSha256(clientNonce, serverNonce, total);
        ASSERT_EQ(clientStream.size(), total);
        ASSERT_EQ(serverStream.size(), total);

        struct Side {
            const SymmetricKeys& keys;
            const std::vector<std::uint8_t>& stream;
        };
        for (const Side side : {Side{keys.client, clientStream}, Side{keys.server, serverStream}}) {
            ASSERT_EQ(side.keys.signingKey.size(), c.signing);
            ASSERT_EQ(side.keys.encryptingKey.size(), c.encrypting);
            ASSERT_EQ(side.keys.iv.size(), c.iv);
            const auto* s = side.stream.data();
            EXPECT_EQ(toHex(side.keys.signingKey), toHex(std::span(s, c.signing)));
            EXPECT_EQ(toHex(side.keys.encryptingKey), toHex(std::span(s + c.signing, c.encrypting)));
            EXPECT_EQ(toHex(side.keys.iv), toHex(std::span(s + c.signing + c.encrypting, c.iv)));
        }
        EXPECT_NE(keys.client.signingKey, keys.server.signingKey);
        EXPECT_NE(keys.client.encryptingKey, keys.server.encryptingKey);
    }
}

// A second computation, straight from RFC 5246 section 5 with the openssl
// tool's HMAC, for one pair of nonces and the longest key set.
TEST(DeriveChannelKeys, MatchesAnHmacLoopWrittenOut) {
    const auto clientNonce = counting(0x41, 32);
    const auto serverNonce = counting(0xC0, 32);
    auto hmac = [](std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
        testing::TempDir dir;
        testing::writeFile(dir / "data", data);
        const auto result = run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + toHex(key) + " " +
                                (dir / "data").string());
        EXPECT_EQ(result.status, 0);
        return hexAfter(result.output, '=');
    };
    // A(1) = HMAC(secret, seed); out = HMAC(secret, A(1) + seed) + HMAC(secret, A(2) + seed) + ...
    std::vector<std::uint8_t> a = hmac(serverNonce, clientNonce);
    std::vector<std::uint8_t> stream;
    while (stream.size() < 80) {
        std::vector<std::uint8_t> input = a;
        input.insert(input.end(), clientNonce.begin(), clientNonce.end());
        const auto block = hmac(serverNonce, input);
        stream.insert(stream.end(), block.begin(), block.end());
        a = hmac(serverNonce, a);
    }
    stream.resize(80);

    ChannelKeys keys;
    ASSERT_FALSE(deriveChannelKeys(*findPolicyByShortName("Aes256_Sha256_RsaPss"), clientNonce, serverNonce, keys));
    SecretBytes joined = keys.client.signingKey;
    joined.insert(joined.end(), keys.client.encryptingKey.begin(), keys.client.encryptingKey.end());
    joined.insert(joined.end(), keys.client.iv.begin(), keys.client.iv.end());
    EXPECT_EQ(toHex(joined), toHex(stream));
}

TEST(DeriveChannelKeys, RefusesNoncesOfTheWrongLengthAndPolicyNone) {
    const SecurityPolicy* policy = findPolicyByShortName("Basic256Sha256");
    ChannelKeys keys;
    const auto good = counting(1, 32);
    for (std::size_t length : {0u, 16u, 31u, 33u, 64u}) {
        SCOPED_TRACE(length);
        const auto bad = counting(1, length);
        const Error clientErr = deriveChannelKeys(*policy, bad, good, keys);
        ASSERT_TRUE(clientErr);
        EXPECT_NE(clientErr.text().find("client nonce"), std::string::npos) << clientErr.text();
        const Error serverErr = deriveChannelKeys(*policy, good, bad, keys);
        ASSERT_TRUE(serverErr);
        EXPECT_NE(serverErr.text().find("server nonce"), std::string::npos) << serverErr.text();
    }
    EXPECT_TRUE(deriveChannelKeys(*findPolicyByShortName("None"), {}, {}, keys));
}

}  // namespace
}  // namespace tarnel::opcua::security
