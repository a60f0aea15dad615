/*
 * Does the RSA work of a secure channel through OpenSSL's EVP interface. Keys come in by
 * generation, from PEM text or from a certificate and are wrapped in an RsaKey, whose raw pointer
 * the other functions borrow for the length of a call. Signing and verifying share
 * setSignaturePadding, and encrypting and decrypting share setOaep, so the two directions cannot
 * drift apart in their parameters. Output parameters are written only after the last check has
 * passed, so a failed call leaves the caller's old value in place.
 */
#include "protocols/opcua/client/security/asymmetric_crypto.h"

#include <algorithm>
#include <climits>
#include <string>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "protocols/opcua/client/security/openssl_util.h"

namespace tarnel::opcua::security {
namespace {

using detail::failure;
using detail::opensslFailure;

// OpenSSL treats a key restricted to PSS as a type of its own, so a test for "RSA" alone would
// turn such keys away.
bool isRsa(const EVP_PKEY* key) {
    return EVP_PKEY_is_a(key, "RSA") == 1 || EVP_PKEY_is_a(key, "RSA-PSS") == 1;
}

// The name serves as OAEP digest and as MGF1 digest. None yields a null pointer, which setOaep
// turns into an error.
const char* oaepDigest(AsymmetricEncryption algorithm) {
    switch (algorithm) {
        case AsymmetricEncryption::RsaOaepSha1: return "SHA1";
        case AsymmetricEncryption::RsaOaepSha256: return "SHA256";
        case AsymmetricEncryption::None: break;
    }
    return nullptr;
}

// Sets the signature padding on a DigestSign/DigestVerify context.
Error setSignaturePadding(EVP_PKEY_CTX* pctx, AsymmetricSignature algorithm) {
    // Whatever is not PKCS#1 v1.5 falls through to PSS below, None included, so rsaSign and
    // rsaVerify reject None before they call this.
    if (algorithm == AsymmetricSignature::RsaPkcs1Sha256) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
            return opensslFailure("choosing PKCS#1 v1.5 padding");
        return {};
    }
    // The padding mode has to come first: OpenSSL refuses a PSS salt length or an MGF1 digest
    // while the context is not in PSS mode.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0)
        return opensslFailure("choosing PSS padding");
    // Ties the salt to the digest size, 32 bytes for SHA-256. When verifying, a signature made
    // with another salt length is therefore rejected.
    if (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0)
        return opensslFailure("choosing the PSS salt length");
    if (EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) <= 0)
        return opensslFailure("choosing MGF1 with SHA-256");
    return {};
}

// Call it after EVP_PKEY_encrypt_init or EVP_PKEY_decrypt_init, as the parameters belong to the
// operation started there. They stay set on the context, so one call covers all blocks of a
// message.
Error setOaep(EVP_PKEY_CTX* ctx, AsymmetricEncryption algorithm) {
    const char* md = oaepDigest(algorithm);
    if (md == nullptr) return failure("no RSA-OAEP algorithm chosen");
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0)
        return opensslFailure("choosing OAEP padding");
    if (EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, md, nullptr) <= 0)
        return opensslFailure("choosing the OAEP digest");
    // Named explicitly so that the mask digest visibly follows the OAEP digest; a peer using a
    // different one could not decrypt the block.
    if (EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, md, nullptr) <= 0)
        return opensslFailure("choosing the OAEP mask digest");
    return {};
}

}  // namespace

// ---- RsaKey ----

void RsaKey::Free::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

// The unique_ptr member makes a key movable but not copyable, so a single RsaKey frees a given
// EVP_PKEY. A moved-from key is empty.
RsaKey::RsaKey() = default;
RsaKey::~RsaKey() = default;
RsaKey::RsaKey(RsaKey&&) noexcept = default;
RsaKey& RsaKey::operator=(RsaKey&&) noexcept = default;

bool RsaKey::empty() const { return !key_; }
// An empty key, or a size OpenSSL cannot tell, gives 0; casting a negative int directly would give
// a huge size_t. A 2048-bit key gives 256.
std::size_t RsaKey::sizeBytes() const {
    if (!key_) return 0;
    const int size = EVP_PKEY_get_size(key_.get());
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}
std::size_t RsaKey::sizeBits() const {
    if (!key_) return 0;
    const int bits = EVP_PKEY_get_bits(key_.get());
    return bits > 0 ? static_cast<std::size_t>(bits) : 0;
}
// The pointer is borrowed: it stays owned by this object and must not be freed by the caller.
evp_pkey_st* RsaKey::get() const { return key_.get(); }

// Does not look at the key type, so code that loads foreign keys tests isRsa afterwards. A null
// pointer gives an empty RsaKey.
RsaKey RsaKey::adopt(evp_pkey_st* key) {
    RsaKey k;
    k.key_.reset(key);
    return k;
}

// ---- keys and certificates ----

Error generateRsaKey(std::size_t bits, RsaKey& out) {
    // The range check also guarantees that the cast to int below keeps the value.
    if (bits < 1024 || bits > 16384) return failure("RSA key size " + std::to_string(bits) + " out of range");
    detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx) return opensslFailure("allocating an RSA key context");
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0) return opensslFailure("starting RSA key generation");
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0)
        return opensslFailure("setting the RSA key size");
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) <= 0 || key == nullptr)
        return opensslFailure("generating an RSA key");
    // Until this point the new key has no owner, so no return may be placed between its generation
    // and adopt. Assigning to `out` frees the key it held before.
    out = RsaKey::adopt(key);
    return {};
}

Error privateKeyFromPem(std::string_view pem, RsaKey& out) {
    // BIO_new_mem_buf takes an int length, and a negative one would make it treat the data as
    // NUL-terminated, which a string_view need not be.
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) return failure("PEM text too long");
    detail::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return opensslFailure("allocating a memory BIO");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) return opensslFailure("reading a PEM private key");
    // Adopted before the type check, so a key of another type is freed on the early return.
    RsaKey k = RsaKey::adopt(key);
    if (!isRsa(k.get())) return failure("the private key is not an RSA key");
    out = std::move(k);
    return {};
}

// The text is built in a secure-memory BIO, because it contains the private key unencrypted, and
// then copied into the caller's SecretString.
Error privateKeyToPem(const RsaKey& key, SecretString& out) {
    if (key.empty()) return failure("no key to write");
    detail::BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio) return opensslFailure("allocating a secure memory BIO");
    if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return opensslFailure("writing the private key as PEM");
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so it has to be copied before `bio` goes out of
    // scope.
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) return opensslFailure("reading the PEM text back");
    out.assign(data, static_cast<std::size_t>(length));
    return {};
}

Error publicKeyFromCertificate(std::span<const std::uint8_t> der, RsaKey& out) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return failure("certificate too long");
    // d2i_X509 moves the pointer it is given past the certificate it parsed, so it works on a
    // copy. Bytes after that first certificate are not examined.
    const unsigned char* p = der.data();
    detail::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return opensslFailure("parsing a DER certificate");
    // The key outlives `cert` because of this reference, which adopt takes over and RsaKey later
    // releases.
    EVP_PKEY* key = X509_get_pubkey(cert.get());  // a new reference
    if (key == nullptr) return opensslFailure("reading the certificate's public key");
    RsaKey k = RsaKey::adopt(key);
    if (!isRsa(k.get())) return failure("the certificate's key is not an RSA key");
    out = std::move(k);
    return {};
}

// Hashes the whole span without parsing it, so `der` must hold exactly one certificate: an extra
// byte at the end would change the thumbprint.
Error certificateThumbprint(std::span<const std::uint8_t> der, std::vector<std::uint8_t>& out) {
    if (der.empty()) return failure("no certificate to take the thumbprint of");
    std::vector<std::uint8_t> digest(SHA_DIGEST_LENGTH);
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
        length != SHA_DIGEST_LENGTH)
        return opensslFailure("SHA-1 of the certificate");
    out = std::move(digest);
    return {};
}

// ---- signatures ----

Error rsaSign(const RsaKey& privateKey, AsymmetricSignature algorithm, std::span<const std::uint8_t> data,
              std::vector<std::uint8_t>& signature) {
    if (privateKey.empty()) return failure("no private key to sign with");
    if (algorithm == AsymmetricSignature::None) return failure("no signature algorithm chosen");
    detail::MdCtxPtr md(EVP_MD_CTX_new());
    if (!md) return opensslFailure("allocating a digest context");
    EVP_PKEY_CTX* pctx = nullptr;  // owned by md
    // The digest is fixed to SHA-256 for PKCS#1 v1.5 and PSS alike; only the padding set next
    // differs.
    if (EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, privateKey.get(), nullptr) != 1)
        return opensslFailure("starting an RSA signature");
    if (auto err = setSignaturePadding(pctx, algorithm)) return err;
    std::size_t length = 0;
    // With a null output buffer this call only reports the largest signature size. The second call
    // does the signing and stores the actual length, to which the buffer is then cut.
    if (EVP_DigestSign(md.get(), nullptr, &length, data.data(), data.size()) != 1)
        return opensslFailure("sizing an RSA signature");
    std::vector<std::uint8_t> result(length);
    if (EVP_DigestSign(md.get(), result.data(), &length, data.data(), data.size()) != 1)
        return opensslFailure("RSA signature");
    result.resize(length);
    signature = std::move(result);
    return {};
}

// Success means the signature matches; a mismatch and a failure to check are both errors, told
// apart only by their text.
Error rsaVerify(const RsaKey& publicKey, AsymmetricSignature algorithm, std::span<const std::uint8_t> data,
                std::span<const std::uint8_t> signature) {
    if (publicKey.empty()) return failure("no public key to verify with");
    if (algorithm == AsymmetricSignature::None) return failure("no signature algorithm chosen");
    // An RSA signature is as long as the modulus, so another length can be refused before any RSA
    // work, with both sizes in the message.
    if (signature.size() != publicKey.sizeBytes())
        return failure("RSA signature of " + std::to_string(signature.size()) + " bytes for a " +
                       std::to_string(publicKey.sizeBytes()) + "-byte key");
    detail::MdCtxPtr md(EVP_MD_CTX_new());
    if (!md) return opensslFailure("allocating a digest context");
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, publicKey.get(), nullptr) != 1)
        return opensslFailure("starting an RSA signature check");
    if (auto err = setSignaturePadding(pctx, algorithm)) return err;
    // Returns 1 for a match and 0 for a mismatch; other values mean the check itself failed.
    const int rc = EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size());
    if (rc != 1) {
        if (rc == 0) {
            // A mismatch is an ordinary outcome, so the reasons OpenSSL queued for it are dropped;
            // otherwise they would stay in this thread's queue and could be mistaken for the cause
            // of a later failure.
            ERR_clear_error();
            return failure("RSA signature does not verify");
        }
        return opensslFailure("checking an RSA signature");
    }
    return {};
}

// ---- encryption ----

std::size_t oaepPlainTextBlockSize(AsymmetricEncryption algorithm, std::size_t keyBytes) {
    const std::size_t overhead = oaepOverhead(algorithm);
    if (overhead == 0 || keyBytes <= overhead) return 0;
    return keyBytes - overhead;
}

Error rsaOaepEncrypt(const RsaKey& publicKey, AsymmetricEncryption algorithm,
                     std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& ciphertext) {
    if (publicKey.empty()) return failure("no public key to encrypt with");
    const std::size_t keyBytes = publicKey.sizeBytes();
    const std::size_t block = oaepPlainTextBlockSize(algorithm, keyBytes);
    if (block == 0) return failure("no RSA-OAEP block fits this key");
    detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey.get(), nullptr));
    if (!ctx) return opensslFailure("allocating an RSA context");
    if (EVP_PKEY_encrypt_init(ctx.get()) <= 0) return opensslFailure("starting RSA-OAEP encryption");
    if (auto err = setOaep(ctx.get(), algorithm)) return err;

    // Rounds up. With 214-byte blocks and a 256-byte key, 500 bytes give (500 + 213) / 214 = 3
    // blocks, taking 214, 214 and 72 bytes and filling 768 bytes of ciphertext. An empty plaintext
    // gives no blocks and an empty ciphertext.
    const std::size_t blocks = (plaintext.size() + block - 1) / block;
    std::vector<std::uint8_t> result(blocks * keyBytes);
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t offset = i * block;
        const std::size_t take = std::min(block, plaintext.size() - offset);
        // In and out parameter: the room available before the call, the bytes written after it,
        // hence reset for each block.
        std::size_t length = keyBytes;
        if (EVP_PKEY_encrypt(ctx.get(), result.data() + i * keyBytes, &length, plaintext.data() + offset, take) <= 0)
            return opensslFailure("RSA-OAEP encryption");
        // Block i starts at i * keyBytes, so a shorter block would leave a gap that decryption
        // could not line up with.
        if (length != keyBytes) return failure("RSA-OAEP block of unexpected length");
    }
    ciphertext = std::move(result);
    return {};
}

Error rsaOaepDecrypt(const RsaKey& privateKey, AsymmetricEncryption algorithm,
                     std::span<const std::uint8_t> ciphertext, SecretBytes& plaintext) {
    if (privateKey.empty()) return failure("no private key to decrypt with");
    const std::size_t keyBytes = privateKey.sizeBytes();
    // Also rules out keyBytes being 0, which the remainder below would divide by.
    if (oaepPlainTextBlockSize(algorithm, keyBytes) == 0) return failure("no RSA-OAEP block fits this key");
    if (ciphertext.size() % keyBytes != 0)
        return failure("RSA-OAEP data of " + std::to_string(ciphertext.size()) +
                       " bytes is not a whole number of " + std::to_string(keyBytes) + "-byte blocks");
    detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey.get(), nullptr));
    if (!ctx) return opensslFailure("allocating an RSA context");
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0) return opensslFailure("starting RSA-OAEP decryption");
    if (auto err = setOaep(ctx.get(), algorithm)) return err;

    // Each block decrypts to fewer bytes than it occupies, so the ciphertext size is enough. It
    // also means `total` never passes `offset`, which leaves at least keyBytes of room for the
    // block at hand, as OpenSSL requires.
    SecretBytes result(ciphertext.size());
    std::size_t total = 0;
    for (std::size_t offset = 0; offset < ciphertext.size(); offset += keyBytes) {
        std::size_t length = result.size() - total;
        if (EVP_PKEY_decrypt(ctx.get(), result.data() + total, &length, ciphertext.data() + offset, keyBytes) <= 0)
            return opensslFailure("RSA-OAEP decryption");
        // Plaintext pieces are packed end to end by their real lengths, since the last may be
        // short. The resize after the loop cuts off the unused tail.
        total += length;
    }
    result.resize(total);
    plaintext = std::move(result);
    return {};
}

}  // namespace tarnel::opcua::security
