// The RSA side of a secure channel: signatures (PKCS#1 v1.5 or PSS, both
// over SHA-256), RSA-OAEP encryption split into blocks the way OPC UA
// splits an OpenSecureChannel chunk, keys from certificates and PEM, and
// the SHA-1 thumbprint that names a certificate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "protocols/opcua/client/security/secret_bytes.h"
#include "protocols/opcua/client/security/security_policy.h"
#include "util/error.h"

struct evp_pkey_st;

namespace tarnel::opcua::security {

// An RSA key, public only or with its private half. Empty when
// default-constructed.
class RsaKey {
public:
    RsaKey();
    ~RsaKey();
    RsaKey(RsaKey&&) noexcept;
    RsaKey& operator=(RsaKey&&) noexcept;

    bool empty() const;
    // Bytes of the modulus: the size of a signature and of a ciphertext block.
    std::size_t sizeBytes() const;
    std::size_t sizeBits() const;
    evp_pkey_st* get() const;

    // Takes ownership of an EVP_PKEY holding an RSA key.
    static RsaKey adopt(evp_pkey_st* key);

private:
    struct Free {
        void operator()(evp_pkey_st* key) const noexcept;
    };
    std::unique_ptr<evp_pkey_st, Free> key_;
};

// A new RSA key pair of `bits` bits (public exponent 65537).
Error generateRsaKey(std::size_t bits, RsaKey& out);
// The private key from PEM text (PKCS#8 or traditional RSA), not encrypted.
Error privateKeyFromPem(std::string_view pem, RsaKey& out);
// The private key as unencrypted PKCS#8 PEM.
Error privateKeyToPem(const RsaKey& key, SecretString& out);
// The public key of a DER certificate; fails unless it is RSA.
Error publicKeyFromCertificate(std::span<const std::uint8_t> der, RsaKey& out);
// SHA-1 of the DER bytes: the CertificateThumbprint of the security header.
Error certificateThumbprint(std::span<const std::uint8_t> der, std::vector<std::uint8_t>& out);

// Signature over SHA-256 of `data`: PKCS#1 v1.5, or PSS with MGF1-SHA256
// and a salt as long as the hash.
Error rsaSign(const RsaKey& privateKey, AsymmetricSignature algorithm, std::span<const std::uint8_t> data,
              std::vector<std::uint8_t>& signature);
Error rsaVerify(const RsaKey& publicKey, AsymmetricSignature algorithm, std::span<const std::uint8_t> data,
                std::span<const std::uint8_t> signature);

// Plaintext bytes one RSA-OAEP block carries with this key: key size minus
// oaepOverhead(algorithm).
std::size_t oaepPlainTextBlockSize(AsymmetricEncryption algorithm, std::size_t keyBytes);

// RSA-OAEP (SHA-1, or SHA-256 with MGF1-SHA256). The plaintext is cut into
// blocks of oaepPlainTextBlockSize bytes, the last one possibly shorter,
// each encrypted to a key-size block. Decryption takes a whole number of
// key-size blocks.
Error rsaOaepEncrypt(const RsaKey& publicKey, AsymmetricEncryption algorithm,
                     std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& ciphertext);
Error rsaOaepDecrypt(const RsaKey& privateKey, AsymmetricEncryption algorithm,
                     std::span<const std::uint8_t> ciphertext, SecretBytes& plaintext);

}  // namespace tarnel::opcua::security
