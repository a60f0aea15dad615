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
    const auto client_nonce = counting(0x00, 32);
    const auto server_nonce = counting(0x80, 32);
    for (const SplitCase& c : {SplitCase{"Basic256Sha256", 32, 32, 16}, SplitCase{"Aes128_Sha256_RsaOaep", 32, 16, 16},
                               SplitCase{"Aes256_Sha256_RsaPss", 32, 32, 16}}) {
        SCOPED_TRACE(c.policy);
        const SecurityPolicy* policy = findPolicyByShortName(c.policy);
        ASSERT_NE(policy, nullptr);
        ChannelKeys keys;
        ASSERT_FALSE(deriveChannelKeys(*policy, client_nonce, server_nonce, keys));

        const std::size_t total = c.signing + c.encrypting + c.iv;
        // The client's keys: secret = server nonce, seed = client nonce;
        // the server's the other way round.
        const auto client_stream = opensslPSha256(server_nonce, client_nonce, total);
        const auto server_stream = opensslPSha256(client_nonce, server_nonce, total);
        ASSERT_EQ(client_stream.size(), total);
        ASSERT_EQ(server_stream.size(), total);

        struct Side {
            const SymmetricKeys& keys;
            const std::vector<std::uint8_t>& stream;
        };
        for (const Side side : {Side{keys.client, client_stream}, Side{keys.server, server_stream}}) {
            ASSERT_EQ(side.keys.signing_key.size(), c.signing);
            ASSERT_EQ(side.keys.encrypting_key.size(), c.encrypting);
            ASSERT_EQ(side.keys.iv.size(), c.iv);
            const auto* s = side.stream.data();
            EXPECT_EQ(toHex(side.keys.signing_key), toHex(std::span(s, c.signing)));
            EXPECT_EQ(toHex(side.keys.encrypting_key), toHex(std::span(s + c.signing, c.encrypting)));
            EXPECT_EQ(toHex(side.keys.iv), toHex(std::span(s + c.signing + c.encrypting, c.iv)));
        }
        EXPECT_NE(keys.client.signing_key, keys.server.signing_key);
        EXPECT_NE(keys.client.encrypting_key, keys.server.encrypting_key);
    }
}

// A second computation, straight from RFC 5246 section 5 with the openssl
// tool's HMAC, for one pair of nonces and the longest key set.
TEST(DeriveChannelKeys, MatchesAnHmacLoopWrittenOut) {
    const auto client_nonce = counting(0x41, 32);
    const auto server_nonce = counting(0xC0, 32);
    auto hmac = [](std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
        testing::TempDir dir;
        testing::writeFile(dir / "data", data);
        const auto result = run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + toHex(key) + " " +
                                (dir / "data").string());
        EXPECT_EQ(result.status, 0);
        return hexAfter(result.output, '=');
    };
    // A(1) = HMAC(secret, seed); out = HMAC(secret, A(1) + seed) + HMAC(secret, A(2) + seed) + ...
    std::vector<std::uint8_t> a = hmac(server_nonce, client_nonce);
    std::vector<std::uint8_t> stream;
    while (stream.size() < 80) {
        std::vector<std::uint8_t> input = a;
        input.insert(input.end(), client_nonce.begin(), client_nonce.end());
        const auto block = hmac(server_nonce, input);
        stream.insert(stream.end(), block.begin(), block.end());
        a = hmac(server_nonce, a);
    }
    stream.resize(80);

    ChannelKeys keys;
    ASSERT_FALSE(deriveChannelKeys(*findPolicyByShortName("Aes256_Sha256_RsaPss"), client_nonce, server_nonce, keys));
    SecretBytes joined = keys.client.signing_key;
    joined.insert(joined.end(), keys.client.encrypting_key.begin(), keys.client.encrypting_key.end());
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
        const Error client_err = deriveChannelKeys(*policy, bad, good, keys);
        ASSERT_TRUE(client_err);
        EXPECT_NE(client_err.text().find("client nonce"), std::string::npos) << client_err.text();
        const Error server_err = deriveChannelKeys(*policy, good, bad, keys);
        ASSERT_TRUE(server_err);
        EXPECT_NE(server_err.text().find("server nonce"), std::string::npos) << server_err.text();
    }
    EXPECT_TRUE(deriveChannelKeys(*findPolicyByShortName("None"), {}, {}, keys));
}

}  // namespace
}  // namespace tarnel::opcua::security
