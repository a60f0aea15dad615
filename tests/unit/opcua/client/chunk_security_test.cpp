// Signed and encrypted chunks. Symmetric chunks are checked byte for byte
// against what the openssl tool computes for the layout OPC UA defines
// (header, token, sequence header, body, padding, HMAC, AES-CBC over all
// but the first 16 bytes); OpenSecureChannel chunks go between two
// credential sets that mirror each other. Any changed byte, and padding
// that is not the sender's, refuses the chunk.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../security/test_support.h"
#include "protocols/opcua/client/chunk_security.h"
#include "own_certificate.h"
#include "protocols/opcua/client/security/symmetric_crypto.h"
#include "protocols/opcua/encoding/binary.h"

namespace tarnel::opcua {
namespace {

using security::testing::fromHex;
using security::testing::run;
using security::testing::TempDir;
using security::testing::writeFile;

// Builds protected OPC UA chunks with ChunkSecurity, compares them with an independently made
// chunk or opens them with the other side's credentials, and then damages them to see them
// refused. Symmetric tests use fixed keys and rebuild the expected bytes in the order the layout
// demands: size, padding, signature, encryption. The open functions work in place, so a test that
// needs a built chunk again opens a copy. The certificates are made once and shared through
// pair().
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The lengths come from the policy, and the constant bytes let the same keys be given to the
// openssl tool as hex.
security::SymmetricKeys fixedKeys(const security::SecurityPolicy& p) {
    security::SymmetricKeys k;
    k.signingKey.assign(p.signingKeyLength, 0x11);
    k.encryptingKey.assign(p.encryptingKeyLength, 0x22);
    k.iv.assign(p.ivLength, 0x33);
    return k;
}

using tarnel::opcua::testing::makeOwnCertificate;

std::shared_ptr<ChannelCredentials> credentials(const security::SecurityPolicy* policy, SecurityMode mode,
                                                std::shared_ptr<const security::OwnCertificate> own,
                                                const std::vector<std::uint8_t>& serverDer) {
    auto c = std::make_shared<ChannelCredentials>();
    c->policy = policy;
    c->mode = mode;
    c->own = std::move(own);
    c->serverCertificate = serverDer;
    // complete() has to come after the fields are filled in. EXPECT does not stop the test, so c
    // is returned even when this fails.
    EXPECT_FALSE(c->complete());
    return c;
}

// One pair of certificates for every test of the file.
struct Pair {
    std::shared_ptr<const security::OwnCertificate> client = makeOwnCertificate("client");
    std::shared_ptr<const security::OwnCertificate> server = makeOwnCertificate("server");
};
// The local static is built on the first call and handed out as const, so the tests share the
// certificates but cannot change them.
const Pair& pair() {
    static const Pair p;
    return p;
}

// A chunk as the reader's later steps see it after the checks: header,
// token, sequence header and body.
std::vector<std::uint8_t> plainChunk(std::uint32_t size, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    // The 8-byte header with channel and token makes the 16 bytes that stay unencrypted; the
    // sequence header after them opens the encrypted part. Callers that pass size 0 write the real
    // size into bytes 4 to 7 later.
    uatcp::writeHeader(out, uatcp::MessageType::Message, 'F', size);
    Writer w(out);
    w.u32(7);    // channel
    w.u32(3);    // token
    // The numbers 7, 3, 51 and 9 have to agree with the message and the start sequence given to
    // buildSymmetric in the test below.
    w.u32(51);   // sequence number
    w.u32(9);    // request id
    w.bytes(body);
    return out;
}

struct SymmetricCase {
    const char* policy;
    SecurityMode mode;
    std::size_t bodySize;
};

class SymmetricChunks : public ::testing::TestWithParam<SymmetricCase> {};

// Runs once for each SymmetricCase: build a chunk, rebuild it by hand, open it, then try damaged
// copies and a wrong key.
TEST_P(SymmetricChunks, MatchTheOpensslToolAndOpenAgain) {
    const SymmetricCase& c = GetParam();
    const auto* policy = security::findPolicyByShortName(c.policy);
    // ASSERT, because policy is dereferenced below.
    ASSERT_NE(policy, nullptr);
    auto cred = credentials(policy, c.mode, pair().client, pair().server->der);
    ChunkSecurity chunks(cred);
    const auto keys = fixedKeys(*policy);
    std::vector<std::uint8_t> body(c.bodySize);
    // Multiplying by 7 modulo 256 repeats only after 256 bytes, so a lost or shifted byte shows in
    // the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);

    OutgoingMessage m{uatcp::MessageType::Message, 7, 3, 9, body};
    std::uint32_t sequence = 51;
    std::vector<std::uint8_t> built;
    ASSERT_FALSE(chunks.buildSymmetric(m, SendLimits{65536, 0, 0}, keys, sequence, built));
    // One number was used, so the body went out as a single chunk, which the comparison below
    // relies on.
    EXPECT_EQ(sequence, 52u);

    // The same chunk from the layout and the openssl tool.
    std::vector<std::uint8_t> expected = plainChunk(0, body);
    if (c.mode == SecurityMode::SignAndEncrypt) {
        // PaddingSize and its copies fill the encrypted part (sequence
        // header to signature) to whole AES blocks.
        std::size_t pad = 16 - ((8 + body.size() + 32 + 1) % 16);
        // The size byte and its pad copies all hold pad, hence pad + 1 bytes. For a body of 5, 8 +
        // 5 + 32 + 1 = 46 leaves 14, so pad is 2 and the part grows to 48. For a body of 119 the
        // sum is 160, already whole blocks, and pad is 16, not 0.
        expected.insert(expected.end(), pad + 1, static_cast<std::uint8_t>(pad));
    }
    // The signature covers the size field, so the size must count the 32 signature bytes before
    // they exist.
    const std::uint32_t size = static_cast<std::uint32_t>(expected.size() + 32);
    // The size is stored low byte first, at offset 4.
    for (int i = 0; i < 4; ++i) expected[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    TempDir dir;
    writeFile(dir / "signed", expected);
    auto mac = run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(keys.signingKey) + " -r " +
                   (dir / "signed").string());
    ASSERT_EQ(mac.status, 0);
    // With -r the tool prints the digest first and the file name after it; 64 hex digits are the
    // 32 bytes of SHA-256.
    auto macBytes = fromHex(mac.output.substr(0, 64));
    // The signature goes in before the encryption, which covers it too.
    expected.insert(expected.end(), macBytes.begin(), macBytes.end());
    if (c.mode == SecurityMode::SignAndEncrypt) {
        writeFile(dir / "plain", std::span(expected).subspan(16));
        const char* cipher = policy->encryptingKeyLength == 16 ? "-aes-128-cbc" : "-aes-256-cbc";
        // The padding is already in place, so -nopad keeps openssl from adding a block of its own.
        ASSERT_EQ(run(std::string("openssl enc ") + cipher + " -nopad -K " + hex(keys.encryptingKey) + " -iv " +
                      hex(keys.iv) + " -in " + (dir / "plain").string() + " -out " + (dir / "cipher").string())
                      .status,
                  0);
        auto encrypted = security::testing::readFile(dir / "cipher");
        // Keeps the clear 16 bytes and puts the ciphertext in place of the rest; without added
        // padding the total length, and so the size field, still holds.
        expected.resize(16);
        expected.insert(expected.end(), encrypted.begin(), encrypted.end());
    }
    // Compared as hex text so that a failure prints readable bytes.
    EXPECT_EQ(hex(built), hex(expected));

    std::vector<std::uint8_t> opened = built;
    ASSERT_FALSE(chunks.openSymmetric(opened, keys));
    auto plain = plainChunk(0, body);
    // Opening drops padding and signature and rewrites the size to match: a body of 5 leaves 16 +
    // 8 + 5 = 29 bytes.
    const std::uint32_t plainSize = static_cast<std::uint32_t>(plain.size());
    for (int i = 0; i < 4; ++i) plain[4 + i] = static_cast<std::uint8_t>(plainSize >> (8 * i));
    EXPECT_EQ(hex(opened), hex(plain));

    // Any changed byte, in the header, the encrypted part or the signature.
    for (std::size_t at : {std::size_t{9}, std::size_t{20}, built.size() / 2, built.size() - 1}) {
        // Offset 9 lies in the channel id, in the clear part; offset 20 lies in the sequence
        // header, encrypted or not according to the mode; the last byte belongs to the signature.
        // Each round starts from a fresh copy of built.
        std::vector<std::uint8_t> bad = built;
        bad[at] ^= 0x01;
        Error err = chunks.openSymmetric(bad, keys);
        ASSERT_TRUE(err) << "byte " << at;
        EXPECT_NE(err.text().find("from the server does not check; the channel is closed"), std::string::npos)
            << err.text();
    }
    // The other side's keys do not open it.
    auto other = keys;
    // The encrypting key stays right, so it is the signature check that has to refuse the chunk.
    other.signingKey[0] ^= 1;
    std::vector<std::uint8_t> copy = built;
    EXPECT_TRUE(chunks.openSymmetric(copy, other));
}

INSTANTIATE_TEST_SUITE_P(
    Policies, SymmetricChunks,
    ::testing::Values(SymmetricCase{"Basic256Sha256", SecurityMode::Sign, 5},
                      SymmetricCase{"Basic256Sha256", SecurityMode::SignAndEncrypt, 5},
                      SymmetricCase{"Basic256Sha256", SecurityMode::SignAndEncrypt, 16 * 10 - 8 - 32 - 1},
                      SymmetricCase{"Aes128_Sha256_RsaOaep", SecurityMode::SignAndEncrypt, 100},
                      SymmetricCase{"Aes256_Sha256_RsaPss", SecurityMode::Sign, 0},
                      SymmetricCase{"Aes256_Sha256_RsaPss", SecurityMode::SignAndEncrypt, 1000}),
    [](const ::testing::TestParamInfo<SymmetricCase>& info) {
        // The body size keeps the names apart, since three cases share policy and mode names in
        // part; gtest refuses duplicate test names.
        return std::string(info.param.policy) + (info.param.mode == SecurityMode::Sign ? "_Sign_" : "_SignAndEncrypt_") +
               std::to_string(info.param.bodySize);
    });

// The chunk is signed after the wrong padding is put in, so the signature matches and the padding
// check alone can refuse it.
TEST(ChunkSecurity, PaddingThatIsNotTheSendersIsRefusedEvenWhenSigned) {
    const auto* policy = security::findPolicyByShortName("Basic256Sha256");
    auto cred = credentials(policy, SecurityMode::SignAndEncrypt, pair().client, pair().server->der);
    ChunkSecurity chunks(cred);
    const auto keys = fixedKeys(*policy);
    std::vector<std::uint8_t> body(5, 0xAB);
    // 8 + 5 + 32 + 1 = 46: 2 bytes of padding; one of them is wrong.
    std::vector<std::uint8_t> chunk = plainChunk(0, body);
    chunk.insert(chunk.end(), {2, 2, 3});
    // As in a real chunk, the size counts the signature that is appended below.
    const std::uint32_t size = static_cast<std::uint32_t>(chunk.size() + 32);
    for (int i = 0; i < 4; ++i) chunk[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    std::vector<std::uint8_t> mac;
    ASSERT_FALSE(security::hmacSha256(keys.signingKey, chunk, mac));
    chunk.insert(chunk.end(), mac.begin(), mac.end());
    std::vector<std::uint8_t> cipher;
    ASSERT_FALSE(security::aesCbcEncrypt(keys.encryptingKey, keys.iv, std::span(chunk).subspan(16), cipher));
    // The copy needs a ciphertext exactly as long as its input. Here that is 8 + 5 + 3 + 32 = 48
    // bytes, three whole AES blocks, so the chunk stays at 64 bytes.
    std::copy(cipher.begin(), cipher.end(), chunk.begin() + 16);
    Error err = chunks.openSymmetric(chunk, keys);
    EXPECT_EQ(err.text(), "opcua: the padding of a message chunk from the server does not check; the channel is closed");
}

// Each side's own certificate is the other's server certificate, so what ours encrypts and signs,
// theirs can decrypt and verify.
TEST(ChunkSecurity, OpenSecureChannelChunksGoBetweenMirroredCredentials) {
    for (const char* name : {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"}) {
        SCOPED_TRACE(name);
        const auto* policy = security::findPolicyByShortName(name);
        auto ours = credentials(policy, SecurityMode::Sign, pair().client, pair().server->der);
        auto theirs = credentials(policy, SecurityMode::Sign, pair().server, pair().client->der);
        std::vector<std::uint8_t> body(80, 0x5A);
        OutgoingMessage m{uatcp::MessageType::Open, 0, 0, 1, body};
        std::uint32_t sequence = 1;
        std::vector<std::uint8_t> built;
        ASSERT_FALSE(ChunkSecurity(ours).buildOpen(m, SendLimits{65536, 0, 0}, sequence, built));
        // 2048-bit keys: whole 256-byte blocks after the security header.
        Chunk outer;
        // Parsing works before decryption because the security header with the policy URI is in
        // the clear.
        ASSERT_FALSE(parseChunk(built, outer));
        EXPECT_EQ(outer.asymmetric.policyUri, std::optional<std::string>(std::string(policy->uri)));
        // parseChunk takes the first 8 encrypted bytes for the sequence header, so they are added
        // back to get the length of the ciphertext.
        EXPECT_EQ((outer.body.size() + 8) % 256, 0u);

        std::vector<std::uint8_t> opened = built;
        ASSERT_FALSE(ChunkSecurity(theirs).openAsymmetric(opened));
        Chunk inner;
        ASSERT_FALSE(parseChunk(opened, inner));
        EXPECT_EQ(inner.sequenceNumber, 1u);
        EXPECT_EQ(inner.requestId, 1u);
        EXPECT_EQ(std::vector<std::uint8_t>(inner.body.begin(), inner.body.end()), body);

        std::vector<std::uint8_t> bad = built;
        // Hits the last encrypted block, while the headers still parse.
        bad[bad.size() - 3] ^= 0x80;
        Error err = ChunkSecurity(theirs).openAsymmetric(bad);
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find("OpenSecureChannel chunk from the server does not check"), std::string::npos)
            << err.text();
        // Sent by someone else than the endpoint's certificate.
        std::vector<std::uint8_t> fromOther = built;
        // The chunk names the client's certificate as its sender, but ours expects the server's,
        // so the certificate comparison refuses it.
        EXPECT_EQ(ChunkSecurity(ours).openAsymmetric(fromOther).text(),
                  "opcua: the server signed OpenSecureChannel with another certificate than its endpoint's");
    }
}

TEST(ChunkSecurity, LeafOfACertificateChain) {
    std::vector<std::uint8_t> chain = pair().server->der;
    // A chain is the DER certificates one after the other, with the leaf first.
    chain.insert(chain.end(), pair().client->der.begin(), pair().client->der.end());
    std::vector<std::uint8_t> leaf;
    ASSERT_FALSE(leafCertificate(chain, leaf));
    EXPECT_EQ(leaf, pair().server->der);
    // The first 100 bytes hold the start of the certificate, whose own length field asks for more.
    EXPECT_EQ(leafCertificate(std::span(chain).first(100), leaf).text(), "opcua: the server certificate is cut short");
    // A certificate is a DER SEQUENCE, tag 0x30; this input starts with 0x04.
    EXPECT_EQ(leafCertificate(std::vector<std::uint8_t>{0x04, 0x01, 0x00}, leaf).text(),
              "opcua: the server certificate is not DER");
}

}  // namespace
}  // namespace tarnel::opcua
