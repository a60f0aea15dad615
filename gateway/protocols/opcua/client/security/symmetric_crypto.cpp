/*
 * Computes HMAC-SHA256 and runs AES-CBC through OpenSSL's EVP interface. Encryption and decryption
 * share one routine that differs by a flag, and verification recomputes the HMAC and compares.
 * Each operation creates its own context; the state shared between calls is just the fetched
 * algorithm objects. Results are built in a local buffer and moved to the caller's vector as the
 * last step, so a failed call leaves that vector as it was.
 */
#include "protocols/opcua/client/security/symmetric_crypto.h"

#include <climits>

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "protocols/opcua/client/security/openssl_util.h"

namespace tarnel::opcua::security {
namespace {

using detail::failure;
using detail::opensslFailure;

// The algorithms are fetched once: a fetch walks OpenSSL's provider tables,
// which costs more than the work on a small chunk. Fetched objects are
// immutable and may be used from any thread.
using CipherPtr = std::unique_ptr<EVP_CIPHER, detail::Deleter<EVP_CIPHER_free>>;
// The first call fetches both ciphers, whichever is asked for, and static initialisation keeps
// concurrent first calls from fetching twice. A failed fetch yields null, which the caller has to
// check.
const EVP_CIPHER* aesCipher(bool aes256) {
    static const CipherPtr aes128(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    static const CipherPtr aes256Cbc(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
    return aes256 ? aes256Cbc.get() : aes128.get();
}

EVP_MAC* hmacAlgorithm() {
    static const detail::MacPtr hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return hmac.get();
}

Error aesCbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
             std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    // The sizes are checked up front because OpenSSL gets bare pointers for key and IV and reads
    // as many bytes as the cipher needs, whatever the spans hold.
    if (key.size() != 16 && key.size() != 32) return failure("AES key of " + std::to_string(key.size()) + " bytes (need 16 or 32)");
    if (iv.size() != kAesBlockSize)
        return failure("AES IV of " + std::to_string(iv.size()) + " bytes (need 16)");
    // With padding off, CBC can only finish on a block boundary: 48 bytes pass, 50 are refused.
    // Empty input passes too and gives an empty result.
    if (in.size() % kAesBlockSize != 0)
        return failure("AES input of " + std::to_string(in.size()) + " bytes is not a whole number of blocks");
    if (in.size() > static_cast<std::size_t>(INT_MAX)) return failure("AES input too long");

    // Only 16 and 32 get past the check above, so anything but 32 means AES-128.
    const EVP_CIPHER* cipher = aesCipher(key.size() == 32);
    if (cipher == nullptr) return opensslFailure("fetching AES-CBC");
    detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return opensslFailure("allocating a cipher context");
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1)
        return opensslFailure("starting AES-CBC");
    // OpenSSL pads by default: encryption would add a whole block to input that is already
    // aligned, and decryption would try to strip padding that is not there. The call comes after
    // the init, which sets up the context.
    if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) return opensslFailure("turning AES padding off");

    // EVP_CipherUpdate may in general write up to one block more than it is given, hence the spare
    // block; the resize below cuts it off again.
    std::vector<std::uint8_t> result(in.size() + kAesBlockSize);
    int written = 0;
    if (!in.empty() &&
        EVP_CipherUpdate(ctx.get(), result.data(), &written, in.data(), static_cast<int>(in.size())) != 1)
        return opensslFailure(encrypt ? "AES-CBC encryption" : "AES-CBC decryption");
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), result.data() + written, &tail) != 1)
        return opensslFailure(encrypt ? "finishing AES-CBC encryption" : "finishing AES-CBC decryption");
    result.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
    if (result.size() != in.size()) return failure("AES-CBC changed the length of the data");
    out = std::move(result);
    return {};
}

}  // namespace

Error hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::vector<std::uint8_t>& mac) {
    EVP_MAC* hmac = hmacAlgorithm();
    if (hmac == nullptr) return opensslFailure("fetching HMAC");
    detail::MacCtxPtr ctx(EVP_MAC_CTX_new(hmac));
    if (!ctx) return opensslFailure("allocating an HMAC context");
    // OSSL_PARAM takes a non-const char pointer and keeps it without copying, so the name sits in
    // a local array that outlives the init call. The length 0 makes OpenSSL measure the string
    // itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is legal for HMAC; OpenSSL wants a non-null pointer.
    static const std::uint8_t kNoKey = 0;
    if (EVP_MAC_init(ctx.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1)
        return opensslFailure("starting HMAC-SHA256");
    if (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1)
        return opensslFailure("HMAC-SHA256 update");
    std::vector<std::uint8_t> result(kHmacSha256Size);
    std::size_t length = 0;
    if (EVP_MAC_final(ctx.get(), result.data(), &length, result.size()) != 1)
        return opensslFailure("finishing HMAC-SHA256");
    if (length != kHmacSha256Size) return failure("HMAC-SHA256 of unexpected length");
    mac = std::move(result);
    return {};
}

Error verifyHmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> mac) {
    std::vector<std::uint8_t> expected;
    if (auto err = hmacSha256(key, data, expected)) return err;
    // The size test must come first: CRYPTO_memcmp reads expected.size() bytes from both sides and
    // would run past the end of a shorter `mac`. A truncated HMAC is therefore refused, not
    // compared in part.
    if (mac.size() != expected.size() || CRYPTO_memcmp(mac.data(), expected.data(), expected.size()) != 0)
        return failure("HMAC-SHA256 signature does not match");
    return {};
}

Error aesCbcEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                    std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& ciphertext) {
    return aesCbc(true, key, iv, plaintext, ciphertext);
}

Error aesCbcDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                    std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& plaintext) {
    return aesCbc(false, key, iv, ciphertext, plaintext);
}

}  // namespace tarnel::opcua::security
