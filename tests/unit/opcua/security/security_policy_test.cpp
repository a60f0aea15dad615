/*
 * Checks the client's table of security policies against values written out by hand, and the
 * random nonces whose length the table sets. A policy is found by URI or by short name, and both
 * lookups must lead to the same table entry; the algorithms, key sizes and URIs are then read off
 * that entry. The None policy has its own test because its sizes are zero. The functions that make
 * random bytes return a value that is true on failure, so a false result means success.
 */
#include "protocols/opcua/client/security/security_policy.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "protocols/opcua/client/security/secure_random.h"

namespace tarnel::opcua::security {
namespace {

// Holds only what differs between the signing policies. Sizes they share, such as the 32-byte HMAC
// key and the 16-byte block, are literals in the test that walks these rows.
struct PolicyCase {
    std::string uri;
    std::string shortName;
    SymmetricEncryption symmetricEncryption;
    std::size_t encryptingKeyLength;
    AsymmetricSignature asymmetricSignature;
    std::string signatureUri;
    AsymmetricEncryption asymmetricEncryption;
    std::string encryptionUri;
};

const PolicyCase kPolicyCases[] = {
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", "Basic256Sha256", SymmetricEncryption::Aes256Cbc,
     32, AsymmetricSignature::RsaPkcs1Sha256, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
     AsymmetricEncryption::RsaOaepSha1, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", "Aes128_Sha256_RsaOaep",
     SymmetricEncryption::Aes128Cbc, 16, AsymmetricSignature::RsaPkcs1Sha256,
     "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", AsymmetricEncryption::RsaOaepSha1,
     "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", "Aes256_Sha256_RsaPss",
     SymmetricEncryption::Aes256Cbc, 32, AsymmetricSignature::RsaPssSha256,
     "http://opcfoundation.org/UA/security/rsa-pss-sha2-256", AsymmetricEncryption::RsaOaepSha256,
     "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256"},
};

TEST(SecurityPolicy, SigningPoliciesCarryTheirAlgorithmsAndSizes) {
    for (const auto& c : kPolicyCases) {
        SCOPED_TRACE(c.shortName);
        const SecurityPolicy* p = findPolicyByUri(c.uri);
        // Stops the test here on a failed lookup, since the lines below dereference the pointer.
        ASSERT_NE(p, nullptr);
        // Compares addresses, not contents: both lookups must return the one table entry, not
        // equal copies.
        EXPECT_EQ(p, findPolicyByShortName(c.shortName));
        EXPECT_EQ(p->uri, c.uri);
        EXPECT_EQ(p->shortName, c.shortName);
        EXPECT_FALSE(p->isNone());
        EXPECT_EQ(p->symmetricSignature, SymmetricSignature::HmacSha256);
        EXPECT_EQ(p->symmetricSignatureSize, 32u);
        EXPECT_EQ(p->signingKeyLength, 32u);
        EXPECT_EQ(p->symmetricEncryption, c.symmetricEncryption);
        EXPECT_EQ(p->encryptingKeyLength, c.encryptingKeyLength);
        EXPECT_EQ(p->encryptingBlockSize, 16u);
        EXPECT_EQ(p->ivLength, 16u);
        // Signing key, encrypting key and IV added up: 32 + 32 + 16 = 80 bytes for the AES-256
        // policies and 32 + 16 + 16 = 64 for AES-128.
        EXPECT_EQ(p->derivedKeyBytes(), 32u + c.encryptingKeyLength + 16u);
        EXPECT_EQ(p->asymmetricSignature, c.asymmetricSignature);
        EXPECT_EQ(p->asymmetricSignatureUri, c.signatureUri);
        EXPECT_EQ(p->asymmetricEncryption, c.asymmetricEncryption);
        EXPECT_EQ(p->asymmetricEncryptionUri, c.encryptionUri);
        EXPECT_EQ(p->nonceLength, 32u);
        // RSA keys from 2048 to 4096 bits.
        EXPECT_FALSE(p->acceptsKeyBits(1024));
        // The range includes both of its ends: 2047 is refused and 2048 accepted, while 4096 is
        // accepted and 8192 refused.
        EXPECT_FALSE(p->acceptsKeyBits(2047));
        EXPECT_TRUE(p->acceptsKeyBits(2048));
        EXPECT_TRUE(p->acceptsKeyBits(3072));
        EXPECT_TRUE(p->acceptsKeyBits(4096));
        EXPECT_FALSE(p->acceptsKeyBits(8192));
    }
}

TEST(SecurityPolicy, NoneHasNoCryptography) {
    const SecurityPolicy* p = findPolicyByUri("http://opcfoundation.org/UA/SecurityPolicy#None");
    // None is a real table entry, so a null result still means an unknown policy and not an
    // unsecured one.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, findPolicyByShortName("None"));
    EXPECT_TRUE(p->isNone());
    EXPECT_EQ(p->nonceLength, 0u);
    EXPECT_EQ(p->derivedKeyBytes(), 0u);
    EXPECT_EQ(p->asymmetricSignature, AsymmetricSignature::None);
    EXPECT_EQ(p->asymmetricEncryption, AsymmetricEncryption::None);
    // A key size that the signing policies accept is refused here, because None has no use for a
    // key.
    EXPECT_FALSE(p->acceptsKeyBits(2048));
    EXPECT_EQ(p->encryptingBlockSize, 0u);
    EXPECT_EQ(p->symmetricSignatureSize, 0u);
}

TEST(SecurityPolicy, TableHoldsEachPolicyOnceAndLookupIsExact) {
    std::set<std::string_view> uris, names;
    for (const auto& p : allPolicies()) {
        // insert() yields false in second when the value is already in the set, so a duplicated
        // URI fails and is printed.
        EXPECT_TRUE(uris.insert(p.uri).second) << p.uri;
        EXPECT_TRUE(names.insert(p.shortName).second) << p.shortName;
        // The short name is the URI's fragment.
        EXPECT_EQ(p.uri, "http://opcfoundation.org/UA/SecurityPolicy#" + std::string(p.shortName));
    }
    EXPECT_EQ(allPolicies().size(), 4u);
    // Near misses: a short name passed as a URI, wrong letter case, a trailing space, and
    // Basic256, which is a prefix of a known URI and would be found by a prefix match.
    for (const char* unknown : {"", "Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#basic256sha256",
                                "http://opcfoundation.org/UA/SecurityPolicy#Basic256",
                                "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15",
                                "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256 "}) {
        EXPECT_EQ(findPolicyByUri(unknown), nullptr) << unknown;
    }
    EXPECT_EQ(findPolicyByShortName("basic256sha256"), nullptr);
    EXPECT_EQ(findPolicyByShortName(""), nullptr);
}

TEST(SecurityPolicy, OaepOverheadIsTwoHashesAndTwoBytes) {
    // SHA-1 gives 2 * 20 + 2 = 42 and SHA-256 gives 2 * 32 + 2 = 66, so a 256-byte RSA block has
    // room for 214 or 190 bytes of plaintext.
    EXPECT_EQ(oaepOverhead(AsymmetricEncryption::RsaOaepSha1), 42u);
    EXPECT_EQ(oaepOverhead(AsymmetricEncryption::RsaOaepSha256), 66u);
    EXPECT_EQ(oaepOverhead(AsymmetricEncryption::None), 0u);
}

TEST(SecureRandom, NoncesHaveThePolicyLengthAndDiffer) {
    std::vector<std::uint8_t> a, b;
    const SecurityPolicy* p = findPolicyByShortName("Basic256Sha256");
    ASSERT_FALSE(makeNonce(*p, a));
    ASSERT_FALSE(makeNonce(*p, b));
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(b.size(), 32u);
    EXPECT_NE(a, b);  // 2^-256 to fail
    // Catches a buffer that was given its length but never filled.
    EXPECT_NE(a, std::vector<std::uint8_t>(32, 0));

    // Starts with old bytes in it, to show that a zero-length nonce replaces the contents and does
    // not leave or extend them.
    std::vector<std::uint8_t> none{1, 2, 3};
    ASSERT_FALSE(makeNonce(*findPolicyByShortName("None"), none));
    EXPECT_TRUE(none.empty());

    std::vector<std::uint8_t> many;
    ASSERT_FALSE(secureRandom(1000, many));
    EXPECT_EQ(many.size(), 1000u);
}

}  // namespace
}  // namespace tarnel::opcua::security
