/*
 * Checks HMAC-SHA-256 and AES-CBC against published vectors, then against input they must refuse.
 * Each function returns a value that is true on failure, so ASSERT_FALSE marks a call that must
 * succeed and EXPECT_TRUE one that must be refused. Results come back through an output vector
 * that a successful call replaces. AES works on whole 16-byte blocks and adds no padding, so the
 * caller sees every padding byte itself.
 */
#include "protocols/opcua/client/security/symmetric_crypto.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tarnel::opcua::security {
namespace {

using testing::bytesOf;
using testing::fromHex;
using testing::toHex;

struct HmacCase {
    const char* name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    const char* mac;
};

// RFC 4231, test cases 1, 2, 4 and 6 (HMAC-SHA-256 column).
std::vector<HmacCase> rfc4231Cases() {
    // The keys are 20, 4, 25 and 131 bytes long. The last is longer than SHA-256's 64-byte block,
    // so HMAC has to hash it before use, a path the shorter keys don't reach.
    return {
        {"case 1", std::vector<std::uint8_t>(20, 0x0b), bytesOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 4", fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         std::vector<std::uint8_t>(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 6", std::vector<std::uint8_t>(131, 0xaa),
         bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
}

TEST(HmacSha256, Rfc4231Vectors) {
    for (const auto& c : rfc4231Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> mac;
        ASSERT_FALSE(hmacSha256(c.key, c.data, mac));
        EXPECT_EQ(toHex(mac), c.mac);
        // Verification gets the published MAC and not the one just computed, so a mistake in
        // hmacSha256 can't confirm itself.
        EXPECT_FALSE(verifyHmacSha256(c.key, c.data, fromHex(c.mac)));
    }
}

TEST(HmacSha256, VerifyRefusesAnyChangedByteOrLength) {
    const auto key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto data = bytesOf("a chunk from its message header to its padding");
    std::vector<std::uint8_t> mac;
    ASSERT_FALSE(hmacSha256(key, data, mac));
    // The untouched MAC must pass first; otherwise the refusals below would prove nothing.
    ASSERT_FALSE(verifyHmacSha256(key, data, mac));

    // First, middle and last byte of the 32, so a comparison that skips either end is caught.
    for (std::size_t i : {0u, 15u, 31u}) {
        auto bad = mac;
        bad[i] ^= 0x01;
        EXPECT_TRUE(verifyHmacSha256(key, data, bad)) << "byte " << i;
    }
    auto badData = data;
    badData.back() ^= 0x80;
    EXPECT_TRUE(verifyHmacSha256(key, badData, mac));
    auto badKey = key;
    badKey[7] ^= 0x10;
    EXPECT_TRUE(verifyHmacSha256(badKey, data, mac));
    // All 31 bytes given are right, so only a check of the length can refuse them.
    EXPECT_TRUE(verifyHmacSha256(key, data, std::span(mac).first(31)));  // a truncated MAC
    auto longer = mac;
    longer.push_back(0);
    // Here the first 32 bytes match and one more follows; comparing only the expected length would
    // accept it.
    EXPECT_TRUE(verifyHmacSha256(key, data, longer));
    // An empty MAC has no byte that differs, so a comparison over the received length alone would
    // pass it.
    EXPECT_TRUE(verifyHmacSha256(key, data, {}));
}

// NIST SP 800-38A, F.2.1/F.2.2 (CBC-AES128) and F.2.5/F.2.6 (CBC-AES256).
struct AesCase {
    const char* name;
    const char* key;
    const char* ciphertext;
};

constexpr const char* kNistIv = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kNistPlaintext =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(AesCbc, NistVectorsBothWaysWithoutPadding) {
    const AesCase cases[] = {
        {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> ciphertext, plaintext;
        ASSERT_FALSE(aesCbcEncrypt(fromHex(c.key), fromHex(kNistIv), fromHex(kNistPlaintext), ciphertext));
        // No padding block: 64 bytes in, 64 out.
        EXPECT_EQ(toHex(ciphertext), c.ciphertext);
        // Decrypts the published ciphertext and not the output above, so the two directions are
        // tested independently.
        ASSERT_FALSE(aesCbcDecrypt(fromHex(c.key), fromHex(kNistIv), fromHex(c.ciphertext), plaintext));
        EXPECT_EQ(toHex(plaintext), kNistPlaintext);

        // One block alone is the first block of the vector.
        const auto all = fromHex(kNistPlaintext);
        // In CBC a block depends only on the IV and the blocks up to it, so 16 bytes give the same
        // first block, which is 32 hex digits. The output vector still holds 64 bytes from the
        // call above and must shrink.
        ASSERT_FALSE(aesCbcEncrypt(fromHex(c.key), fromHex(kNistIv), std::span(all).first(16), ciphertext));
        EXPECT_EQ(toHex(ciphertext), std::string(c.ciphertext).substr(0, 32));
    }
}

TEST(AesCbc, DecryptReturnsPaddingBytesUntouched) {
    // What OPC UA's own padding looks like at the end of a block: OpenSSL
    // would strip it as PKCS#7 if its padding were on.
    const auto key = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto iv = fromHex(kNistIv);
    std::vector<std::uint8_t> plaintext(32, 0x41);
    // The block ends in four 0x03 bytes. PKCS#7 removal would read the last one as a count of 3
    // and return 29 bytes, where all 32 are expected.
    for (std::size_t i = 28; i < 32; ++i) plaintext[i] = 0x03;
    std::vector<std::uint8_t> ciphertext, back;
    ASSERT_FALSE(aesCbcEncrypt(key, iv, plaintext, ciphertext));
    ASSERT_EQ(ciphertext.size(), 32u);
    ASSERT_FALSE(aesCbcDecrypt(key, iv, ciphertext, back));
    EXPECT_EQ(back, plaintext);
}

TEST(AesCbc, RefusesBadSizes) {
    const std::vector<std::uint8_t> key16(16, 1), key32(32, 1), key24(24, 1), iv(16, 2), iv8(8, 2);
    const std::vector<std::uint8_t> block(16, 3), partial(17, 3);
    // The 9 is a marker: it shows afterwards whether a refused call wrote to the output.
    std::vector<std::uint8_t> out{9};
    // Each refused call has one bad argument and is otherwise valid, so it is that argument which
    // causes the refusal.
    EXPECT_TRUE(aesCbcEncrypt(key24, iv, block, out));  // AES-192 is no OPC UA policy
    EXPECT_TRUE(aesCbcEncrypt(key16, iv8, block, out));
    EXPECT_TRUE(aesCbcEncrypt(key32, iv, partial, out));
    EXPECT_TRUE(aesCbcDecrypt(key32, iv, partial, out));
    EXPECT_TRUE(aesCbcDecrypt(std::vector<std::uint8_t>{}, iv, block, out));
    EXPECT_EQ(out, std::vector<std::uint8_t>{9});  // left alone on failure
    // Empty input is no error, as zero bytes are a whole number of blocks. It succeeds and clears
    // the marker.
    ASSERT_FALSE(aesCbcEncrypt(key16, iv, {}, out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tarnel::opcua::security
