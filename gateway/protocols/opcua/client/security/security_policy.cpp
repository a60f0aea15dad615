/*
 * Keeps the known security policies in one compile-time table and finds entries in it by URI or
 * short name. The lookups and the full listing hand out pointers and views into that table, so
 * callers may hold on to them for the whole run without copying. In each entry the enums select
 * the primitive to run, while the URI strings beside them name the same algorithm in messages, so
 * the two have to be changed together.
 */
#include "protocols/opcua/client/security/security_policy.h"

#include <array>

namespace tarnel::opcua::security {
namespace {

// Two of these URIs serve two policies each (Basic256Sha256 and Aes128_Sha256_RsaOaep share both),
// so an algorithm URI alone does not identify a policy.
constexpr std::string_view kRsaSha256Uri = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaPssSha256Uri = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
constexpr std::string_view kRsaOaepUri = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256Uri = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

// None has to stay first, as allPolicies promises that order, and the designated initializers must
// follow the member order of SecurityPolicy. The key lengths feed derivedKeyBytes: 32 + 32 + 16 =
// 80 bytes for the AES-256 entries, 32 + 16 + 16 = 64 for the AES-128 one.
constexpr std::array<SecurityPolicy, 4> kPolicies{{
    {
        .uri = kPolicyNoneUri,
        .shortName = "None",
        .symmetricSignature = SymmetricSignature::None,
        .symmetricSignatureSize = 0,
        .signingKeyLength = 0,
        .symmetricEncryption = SymmetricEncryption::None,
        .encryptingKeyLength = 0,
        .encryptingBlockSize = 0,
        .ivLength = 0,
        .asymmetricSignature = AsymmetricSignature::None,
        .asymmetricSignatureUri = "",
        .asymmetricEncryption = AsymmetricEncryption::None,
        .asymmetricEncryptionUri = "",
        .nonceLength = 0,
        .minKeyBits = 0,
        .maxKeyBits = 0,
    },
    {
        .uri = kPolicyBasic256Sha256Uri,
        .shortName = "Basic256Sha256",
        .symmetricSignature = SymmetricSignature::HmacSha256,
        .symmetricSignatureSize = 32,
        .signingKeyLength = 32,
        .symmetricEncryption = SymmetricEncryption::Aes256Cbc,
        .encryptingKeyLength = 32,
        .encryptingBlockSize = 16,
        .ivLength = 16,
        .asymmetricSignature = AsymmetricSignature::RsaPkcs1Sha256,
        .asymmetricSignatureUri = kRsaSha256Uri,
        .asymmetricEncryption = AsymmetricEncryption::RsaOaepSha1,
        .asymmetricEncryptionUri = kRsaOaepUri,
        .nonceLength = 32,
        .minKeyBits = 2048,
        .maxKeyBits = 4096,
    },
    {
        .uri = kPolicyAes128Sha256RsaOaepUri,
        .shortName = "Aes128_Sha256_RsaOaep",
        .symmetricSignature = SymmetricSignature::HmacSha256,
        .symmetricSignatureSize = 32,
        .signingKeyLength = 32,
        .symmetricEncryption = SymmetricEncryption::Aes128Cbc,
        .encryptingKeyLength = 16,
        .encryptingBlockSize = 16,
        .ivLength = 16,
        .asymmetricSignature = AsymmetricSignature::RsaPkcs1Sha256,
        .asymmetricSignatureUri = kRsaSha256Uri,
        .asymmetricEncryption = AsymmetricEncryption::RsaOaepSha1,
        .asymmetricEncryptionUri = kRsaOaepUri,
        .nonceLength = 32,
        .minKeyBits = 2048,
        .maxKeyBits = 4096,
    },
    {
        .uri = kPolicyAes256Sha256RsaPssUri,
        .shortName = "Aes256_Sha256_RsaPss",
        .symmetricSignature = SymmetricSignature::HmacSha256,
        .symmetricSignatureSize = 32,
        .signingKeyLength = 32,
        .symmetricEncryption = SymmetricEncryption::Aes256Cbc,
        .encryptingKeyLength = 32,
        .encryptingBlockSize = 16,
        .ivLength = 16,
        .asymmetricSignature = AsymmetricSignature::RsaPssSha256,
        .asymmetricSignatureUri = kRsaPssSha256Uri,
        .asymmetricEncryption = AsymmetricEncryption::RsaOaepSha256,
        .asymmetricEncryptionUri = kRsaOaepSha256Uri,
        .nonceLength = 32,
        .minKeyBits = 2048,
        .maxKeyBits = 4096,
    },
}};

}  // namespace

std::span<const SecurityPolicy> allPolicies() { return kPolicies; }

// An empty URI matches no entry, so callers can pass one in place of a missing URI and get
// nullptr.
const SecurityPolicy* findPolicyByUri(std::string_view uri) {
    for (const auto& p : kPolicies)
        if (p.uri == uri) return &p;
    return nullptr;
}

// Case and underscores count: "Aes128Sha256RsaOaep" finds nothing, "Aes128_Sha256_RsaOaep" does.
const SecurityPolicy* findPolicyByShortName(std::string_view shortName) {
    for (const auto& p : kPolicies)
        if (p.shortName == shortName) return &p;
    return nullptr;
}

std::size_t oaepOverhead(AsymmetricEncryption algorithm) {
    switch (algorithm) {
        // A 2048-bit key has 256-byte blocks, so this leaves 256 - 42 = 214 bytes of plaintext per
        // block; the SHA-256 case leaves 256 - 66 = 190.
        case AsymmetricEncryption::RsaOaepSha1: return 2 * 20 + 2;
        case AsymmetricEncryption::RsaOaepSha256: return 2 * 32 + 2;
        case AsymmetricEncryption::None: break;
    }
    return 0;
}

}  // namespace tarnel::opcua::security
