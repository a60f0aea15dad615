// The OPC UA security policies this client knows, by URI and short name,
// with the algorithms and sizes each one fixes (OPC UA Part 7 profiles,
// Part 6 for how the channel uses them).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tarnel::opcua::security {

enum class SymmetricSignature { None, HmacSha256 };
enum class SymmetricEncryption { None, Aes128Cbc, Aes256Cbc };
enum class AsymmetricSignature { None, RsaPkcs1Sha256, RsaPssSha256 };
enum class AsymmetricEncryption { None, RsaOaepSha1, RsaOaepSha256 };

struct SecurityPolicy {
    std::string_view uri;
    std::string_view shortName;  // the URI's fragment, e.g. "Basic256Sha256"

    SymmetricSignature symmetricSignature;
    std::size_t symmetricSignatureSize;  // bytes of an HMAC
    std::size_t signingKeyLength;        // DerivedSignatureKeyLength, bytes

    SymmetricEncryption symmetricEncryption;
    std::size_t encryptingKeyLength;     // bytes
    std::size_t encryptingBlockSize;     // bytes (0 for None: nothing is padded)
    std::size_t ivLength;                 // bytes

    AsymmetricSignature asymmetricSignature;
    std::string_view asymmetricSignatureUri;   // SignatureData.algorithm
    AsymmetricEncryption asymmetricEncryption;
    std::string_view asymmetricEncryptionUri;  // encrypted user token algorithm

    std::size_t nonceLength;     // SecureChannelNonceLength, bytes
    std::size_t minKeyBits;     // accepted RSA key sizes, inclusive
    std::size_t maxKeyBits;

    bool isNone() const { return symmetricSignature == SymmetricSignature::None; }
    bool acceptsKeyBits(std::size_t bits) const {
        return !isNone() && bits >= minKeyBits && bits <= maxKeyBits;
    }
    // The bytes P_SHA256 yields for one side: signing key, encrypting key, IV.
    std::size_t derivedKeyBytes() const {
        return signingKeyLength + encryptingKeyLength + ivLength;
    }
};

inline constexpr std::string_view kPolicyNoneUri = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr std::string_view kPolicyBasic256Sha256Uri =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr std::string_view kPolicyAes128Sha256RsaOaepUri =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr std::string_view kPolicyAes256Sha256RsaPssUri =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";

// None first, then the three signing and encrypting policies.
std::span<const SecurityPolicy> allPolicies();
// nullptr when the URI (compared exactly) or the short name is unknown.
const SecurityPolicy* findPolicyByUri(std::string_view uri);
const SecurityPolicy* findPolicyByShortName(std::string_view shortName);

// Bytes the RSA-OAEP padding of this algorithm takes from each block:
// 2 * hash length + 2 (42 for SHA-1, 66 for SHA-256); 0 for None.
std::size_t oaepOverhead(AsymmetricEncryption algorithm);

}  // namespace tarnel::opcua::security
