#include "protocols/opcua/client/security/asymmetric_crypto.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tarnel::opcua::security {
namespace {

using testing::bytesOf;
using testing::readFile;
using testing::run;
using testing::TempDir;
using testing::toHex;
using testing::writeFile;

// One 2048-bit key for the whole suite, with its PEM files for the openssl
// tool: key.pem (private) and pub.pem.
class RsaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        key_ = std::make_unique<RsaKey>();
        ASSERT_FALSE(generateRsaKey(2048, *key_));
        SecretString pem;
        ASSERT_FALSE(privateKeyToPem(*key_, pem));
        writeFile(keyPem(), std::string_view(pem));
        ASSERT_EQ(run("openssl pkey -in " + keyPem() + " -pubout -out " + pubPem()).status, 0);
    }
    static void TearDownTestSuite() {
        key_.reset();
        dir_.reset();
    }

    static const RsaKey& key() { return *key_; }
    static std::string keyPem() { return (*dir_ / "key.pem").string(); }
    static std::string pubPem() { return (*dir_ / "pub.pem").string(); }
    static std::string file(const char* name) { return (*dir_ / name).string(); }

    static std::unique_ptr<TempDir> dir_;
    static std::unique_ptr<RsaKey> key_;
};

std::unique_ptr<TempDir> RsaTest::dir_;
std::unique_ptr<RsaKey> RsaTest::key_;

struct SignatureCase {
    const char* name;
    AsymmetricSignature algorithm;
    const char* openssl_options;  // for openssl dgst
};

const SignatureCase kSignatureCases[] = {
    {"PKCS#1 v1.5", AsymmetricSignature::RsaPkcs1Sha256, "-sigopt rsa_padding_mode:pkcs1"},
    {"PSS", AsymmetricSignature::RsaPssSha256,
     "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest -sigopt rsa_mgf1_md:sha256"},
};

TEST_F(RsaTest, KeySize) {
    EXPECT_EQ(key().sizeBytes(), 256u);
    EXPECT_EQ(key().sizeBits(), 2048u);
    EXPECT_EQ(RsaKey().sizeBytes(), 0u);
    EXPECT_TRUE(RsaKey().empty());
}

TEST_F(RsaTest, SignaturesVerifyHereAndWithTheOpensslTool) {
    const auto data = bytesOf("OpenSecureChannel request chunk, headers to padding");
    writeFile(file("data"), data);
    for (const auto& c : kSignatureCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> signature;
        ASSERT_FALSE(rsaSign(key(), c.algorithm, data, signature));
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_FALSE(rsaVerify(key(), c.algorithm, data, signature));

        // Ours, checked by the tool.
        writeFile(file("ours.sig"), signature);
        EXPECT_EQ(run("openssl dgst -sha256 -verify " + pubPem() + " " + c.openssl_options + " -signature " +
                      file("ours.sig") + " " + file("data"))
                      .status,
                  0);

        // The tool's, checked here.
        ASSERT_EQ(run("openssl dgst -sha256 -sign " + keyPem() + " " + c.openssl_options + " -out " +
                      file("theirs.sig") + " " + file("data"))
                      .status,
                  0);
        const auto theirs = readFile(file("theirs.sig"));
        EXPECT_FALSE(rsaVerify(key(), c.algorithm, data, theirs));
    }
}

TEST_F(RsaTest, VerifyRefusesFlippedBitsAndTheOtherPadding) {
    const auto data = bytesOf("signed bytes");
    for (const auto& c : kSignatureCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> signature;
        ASSERT_FALSE(rsaSign(key(), c.algorithm, data, signature));
        for (std::size_t i : {0u, 100u, 255u}) {
            auto bad = signature;
            bad[i] ^= 0x04;
            EXPECT_TRUE(rsaVerify(key(), c.algorithm, data, bad)) << "signature byte " << i;
        }
        auto badData = data;
        badData[3] ^= 0x01;
        EXPECT_TRUE(rsaVerify(key(), c.algorithm, badData, signature));
        EXPECT_TRUE(rsaVerify(key(), c.algorithm, data, std::span(signature).first(255)));
        const auto other = c.algorithm == AsymmetricSignature::RsaPssSha256 ? AsymmetricSignature::RsaPkcs1Sha256
                                                                            : AsymmetricSignature::RsaPssSha256;
        EXPECT_TRUE(rsaVerify(key(), other, data, signature));
    }
    std::vector<std::uint8_t> signature;
    EXPECT_TRUE(rsaSign(RsaKey(), AsymmetricSignature::RsaPkcs1Sha256, data, signature));
    EXPECT_TRUE(rsaSign(key(), AsymmetricSignature::None, data, signature));
}

struct OaepCase {
    const char* name;
    AsymmetricEncryption algorithm;
    std::size_t block;     // plaintext bytes per 256-byte block
    const char* digest;    // for openssl pkeyutl
};

const OaepCase kOaepCases[] = {
    {"OAEP SHA-1", AsymmetricEncryption::RsaOaepSha1, 256 - 42, "sha1"},
    {"OAEP SHA-256", AsymmetricEncryption::RsaOaepSha256, 256 - 66, "sha256"},
};

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}

TEST_F(RsaTest, OaepRoundTripsInBlocksOfKeySizeMinusOverhead) {
    for (const auto& c : kOaepCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(oaepPlainTextBlockSize(c.algorithm, 256), c.block);
        EXPECT_EQ(oaepPlainTextBlockSize(c.algorithm, 512), 512 - (256 - c.block));
        // Sizes around the block boundaries: one byte, a full block, one
        // over, several blocks with a short last one.
        for (std::size_t size : {std::size_t{1}, c.block - 1, c.block, c.block + 1, 2 * c.block, 3 * c.block + 5}) {
            SCOPED_TRACE(size);
            const auto plaintext = pattern(size);
            std::vector<std::uint8_t> ciphertext;
            ASSERT_FALSE(rsaOaepEncrypt(key(), c.algorithm, plaintext, ciphertext));
            EXPECT_EQ(ciphertext.size(), 256 * ((size + c.block - 1) / c.block));
            SecretBytes back;
            ASSERT_FALSE(rsaOaepDecrypt(key(), c.algorithm, ciphertext, back));
            EXPECT_EQ(toHex(back), toHex(plaintext));
        }
    }
}

TEST_F(RsaTest, OaepDecryptRefusesTheOtherDigestAndDamage) {
    const auto plaintext = pattern(300);
    for (const auto& c : kOaepCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> ciphertext;
        ASSERT_FALSE(rsaOaepEncrypt(key(), c.algorithm, plaintext, ciphertext));
        SecretBytes back;
        const auto other = c.algorithm == AsymmetricEncryption::RsaOaepSha1 ? AsymmetricEncryption::RsaOaepSha256
                                                                            : AsymmetricEncryption::RsaOaepSha1;
        EXPECT_TRUE(rsaOaepDecrypt(key(), other, ciphertext, back));
        auto damaged = ciphertext;
        damaged[300] ^= 0x20;  // in the second block
        EXPECT_TRUE(rsaOaepDecrypt(key(), c.algorithm, damaged, back));
        EXPECT_TRUE(rsaOaepDecrypt(key(), c.algorithm, std::span(ciphertext).first(500), back));  // not whole blocks
    }
}

TEST_F(RsaTest, OaepInteroperatesWithTheOpensslTool) {
    const auto plaintext = pattern(150);  // fits one block of either digest
    writeFile(file("plain"), plaintext);
    for (const auto& c : kOaepCases) {
        SCOPED_TRACE(c.name);
        const std::string options = std::string("-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:") + c.digest +
                                    " -pkeyopt rsa_mgf1_md:" + c.digest;
        // Encrypted by the tool, decrypted here.
        ASSERT_EQ(run("openssl pkeyutl -encrypt -pubin -inkey " + pubPem() + " " + options + " -in " + file("plain") +
                      " -out " + file("theirs.bin"))
                      .status,
                  0);
        SecretBytes back;
        ASSERT_FALSE(rsaOaepDecrypt(key(), c.algorithm, readFile(file("theirs.bin")), back));
        EXPECT_EQ(toHex(back), toHex(plaintext));

        // Encrypted here, decrypted by the tool.
        std::vector<std::uint8_t> ciphertext;
        ASSERT_FALSE(rsaOaepEncrypt(key(), c.algorithm, plaintext, ciphertext));
        writeFile(file("ours.bin"), ciphertext);
        ASSERT_EQ(run("openssl pkeyutl -decrypt -inkey " + keyPem() + " " + options + " -in " + file("ours.bin") +
                      " -out " + file("back"))
                      .status,
                  0);
        EXPECT_EQ(toHex(readFile(file("back"))), toHex(plaintext));
    }
}

TEST_F(RsaTest, PrivateKeyPemRoundTrips) {
    SecretString pem;
    ASSERT_FALSE(privateKeyToPem(key(), pem));
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    RsaKey back;
    ASSERT_FALSE(privateKeyFromPem(pem, back));
    EXPECT_EQ(back.sizeBits(), 2048u);
    std::vector<std::uint8_t> signature;
    ASSERT_FALSE(rsaSign(back, AsymmetricSignature::RsaPkcs1Sha256, bytesOf("x"), signature));
    EXPECT_FALSE(rsaVerify(key(), AsymmetricSignature::RsaPkcs1Sha256, bytesOf("x"), signature));

    EXPECT_TRUE(privateKeyFromPem("not a key", back));
    EXPECT_EQ(back.sizeBits(), 2048u);  // left alone
}

}  // namespace
}  // namespace tarnel::opcua::security
