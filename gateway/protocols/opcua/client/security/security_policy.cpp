#include "protocols/opcua/client/security/security_policy.h"

#include <array>

namespace tarnel::opcua::security {
namespace {

constexpr std::string_view kRsaSha256Uri = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaPssSha256Uri = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
constexpr std::string_view kRsaOaepUri = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256Uri = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

constexpr std::array<SecurityPolicy, 4> kPolicies{{
    {
        .uri = kPolicyNoneUri,
        .short_name = "None",
        .symmetric_signature = SymmetricSignature::None,
        .symmetric_signature_size = 0,
        .signing_key_length = 0,
        .symmetric_encryption = SymmetricEncryption::None,
        .encrypting_key_length = 0,
        .encrypting_block_size = 0,
        .iv_length = 0,
        .asymmetric_signature = AsymmetricSignature::None,
        .asymmetric_signature_uri = "",
        .asymmetric_encryption = AsymmetricEncryption::None,
        .asymmetric_encryption_uri = "",
        .nonce_length = 0,
        .min_key_bits = 0,
        .max_key_bits = 0,
    },
    {
        .uri = kPolicyBasic256Sha256Uri,
        .short_name = "Basic256Sha256",
        .symmetric_signature = SymmetricSignature::HmacSha256,
        .symmetric_signature_size = 32,
        .signing_key_length = 32,
        .symmetric_encryption = SymmetricEncryption::Aes256Cbc,
        .encrypting_key_length = 32,
        .encrypting_block_size = 16,
        .iv_length = 16,
        .asymmetric_signature = AsymmetricSignature::RsaPkcs1Sha256,
        .asymmetric_signature_uri = kRsaSha256Uri,
        .asymmetric_encryption = AsymmetricEncryption::RsaOaepSha1,
        .asymmetric_encryption_uri = kRsaOaepUri,
        .nonce_length = 32,
        .min_key_bits = 2048,
        .max_key_bits = 4096,
    },
    {
        .uri = kPolicyAes128Sha256RsaOaepUri,
        .short_name = "Aes128_Sha256_RsaOaep",
        .symmetric_signature = SymmetricSignature::HmacSha256,
        .symmetric_signature_size = 32,
        .signing_key_length = 32,
        .symmetric_encryption = SymmetricEncryption::Aes128Cbc,
        .encrypting_key_length = 16,
        .encrypting_block_size = 16,
        .iv_length = 16,
        .asymmetric_signature = AsymmetricSignature::RsaPkcs1Sha256,
        .asymmetric_signature_uri = kRsaSha256Uri,
        .asymmetric_encryption = AsymmetricEncryption::RsaOaepSha1,
        .asymmetric_encryption_uri = kRsaOaepUri,
        .nonce_length = 32,
        .min_key_bits = 2048,
        .max_key_bits = 4096,
    },
    {
        .uri = kPolicyAes256Sha256RsaPssUri,
        .short_name = "Aes256_Sha256_RsaPss",
        .symmetric_signature = SymmetricSignature::HmacSha256,
        .symmetric_signature_size = 32,
        .signing_key_length = 32,
        .symmetric_encryption = SymmetricEncryption::Aes256Cbc,
        .encrypting_key_length = 32,
        .encrypting_block_size = 16,
        .iv_length = 16,
        .asymmetric_signature = AsymmetricSignature::RsaPssSha256,
        .asymmetric_signature_uri = kRsaPssSha256Uri,
        .asymmetric_encryption = AsymmetricEncryption::RsaOaepSha256,
        .asymmetric_encryption_uri = kRsaOaepSha256Uri,
        .nonce_length = 32,
        .min_key_bits = 2048,
        .max_key_bits = 4096,
    },
}};

}  // namespace

std::span<const SecurityPolicy> allPolicies() { return kPolicies; }

const SecurityPolicy* findPolicyByUri(std::string_view uri) {
    for (const auto& p : kPolicies)
        if (p.uri == uri) return &p;
    return nullptr;
}

const SecurityPolicy* findPolicyByShortName(std::string_view short_name) {
    for (const auto& p : kPolicies)
        if (p.short_name == short_name) return &p;
    return nullptr;
}

std::size_t oaepOverhead(AsymmetricEncryption algorithm) {
    switch (algorithm) {
        case AsymmetricEncryption::RsaOaepSha1: return 2 * 20 + 2;
        case AsymmetricEncryption::RsaOaepSha256: return 2 * 32 + 2;
        case AsymmetricEncryption::None: break;
    }
    return 0;
}

}  // namespace tarnel::opcua::security
