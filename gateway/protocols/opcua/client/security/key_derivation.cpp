/*
 * Turns the two nonces of a channel into its symmetric keys. deriveChannelKeys checks the nonce
 * lengths and calls deriveKeys once per direction; that asks pSha256 for one run of bytes and cuts
 * it into signing key, encrypting key and IV. pSha256 stretches the secret with repeated HMACs,
 * each made by hmacPair from one context keyed in advance. Results reach the caller only when
 * every step has succeeded.
 */
#include "protocols/opcua/client/security/key_derivation.h"

#include <algorithm>
#include <string>

#include <openssl/core_names.h>

#include "protocols/opcua/client/security/openssl_util.h"

namespace tarnel::opcua::security {
namespace {

using detail::failure;
using detail::opensslFailure;

constexpr std::size_t kSha256Size = 32;

// One HMAC-SHA256 over the concatenation of `a` and `b`, from a copy of
// `keyed`, the context that already holds the secret.
Error hmacPair(EVP_MAC_CTX* keyed, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
               std::uint8_t (&out)[kSha256Size]) {
    // Working on a copy leaves `keyed` ready for the next HMAC, so the secret is set up only once.
    // `out` may be the same array as `a`, because the input is consumed before the final call
    // writes.
    detail::MacCtxPtr ctx(EVP_MAC_CTX_dup(keyed));
    if (!ctx) return opensslFailure("copying the HMAC context");
    if (!a.empty() && EVP_MAC_update(ctx.get(), a.data(), a.size()) != 1) return opensslFailure("P_SHA256 HMAC");
    if (!b.empty() && EVP_MAC_update(ctx.get(), b.data(), b.size()) != 1) return opensslFailure("P_SHA256 HMAC");
    std::size_t length = 0;
    if (EVP_MAC_final(ctx.get(), out, &length, kSha256Size) != 1 || length != kSha256Size)
        return opensslFailure("finishing a P_SHA256 HMAC");
    return {};
}

}  // namespace

Error pSha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed, std::size_t length,
              SecretBytes& out) {
    detail::MacPtr hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!hmac) return opensslFailure("fetching HMAC");
    detail::MacCtxPtr keyed(EVP_MAC_CTX_new(hmac.get()));
    if (!keyed) return opensslFailure("allocating an HMAC context");
    char digest[] = "SHA256";
    // The length 0 makes OpenSSL measure the name itself. The parameter array only points at
    // `digest`, which must live until EVP_MAC_init has run.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty secret may come with a null data pointer, which EVP_MAC_init would take as no key
    // given. This address stands in for it; with length 0 the byte is not read.
    static const std::uint8_t kNoKey = 0;
    if (EVP_MAC_init(keyed.get(), secret.empty() ? &kNoKey : secret.data(), secret.size(), params) != 1)
        return opensslFailure("starting P_SHA256");

    SecretBytes result;
    // Reserved up front so that the inserts below do not reallocate while key material is being
    // collected.
    result.reserve(length + kSha256Size);
    std::uint8_t a[kSha256Size];
    std::uint8_t block[kSha256Size];
    // Clears both work buffers on every way out, the error returns included.
    struct Wipe {
        std::uint8_t* a;
        std::uint8_t* b;
        ~Wipe() {
            OPENSSL_cleanse(a, kSha256Size);
            OPENSSL_cleanse(b, kSha256Size);
        }
    } wipe{a, block};

    // A(1) = HMAC(secret, seed)
    if (auto err = hmacPair(keyed.get(), seed, {}, a)) return err;
    // Appends HMAC(secret, A(i) + seed) until `length` is reached. For 80 bytes it adds 32, 32 and
    // 16, and A is advanced twice; the rest of the last block is dropped. A length of 0 gives an
    // empty result.
    while (result.size() < length) {
        if (auto err = hmacPair(keyed.get(), a, seed, block)) return err;
        const std::size_t take = std::min(kSha256Size, length - result.size());
        result.insert(result.end(), block, block + take);
        if (result.size() < length) {
            if (auto err = hmacPair(keyed.get(), a, {}, a)) return err;  // A(i+1) = HMAC(secret, A(i))
        }
    }
    out = std::move(result);
    return {};
}

Error deriveKeys(const SecurityPolicy& policy, std::span<const std::uint8_t> secret,
                 std::span<const std::uint8_t> seed, SymmetricKeys& out) {
    if (policy.isNone()) return failure("security policy None has no keys to derive");
    SecretBytes bytes;
    if (auto err = pSha256(secret, seed, policy.derivedKeyBytes(), bytes)) return err;
    // The order signing key, encrypting key, IV is part of the protocol, and the peer cuts its
    // bytes the same way. With lengths 32, 32 and 16 they start at 0, 32 and 64. derivedKeyBytes
    // must cover the sum, as the pointer moves on without a bounds check.
    const auto* p = bytes.data();
    SymmetricKeys keys;
    keys.signingKey.assign(p, p + policy.signingKeyLength);
    p += policy.signingKeyLength;
    keys.encryptingKey.assign(p, p + policy.encryptingKeyLength);
    p += policy.encryptingKeyLength;
    keys.iv.assign(p, p + policy.ivLength);
    out = std::move(keys);
    return {};
}

// Each nonce must have exactly the length the policy sets; the error names the side at fault.
Error deriveChannelKeys(const SecurityPolicy& policy, std::span<const std::uint8_t> clientNonce,
                        std::span<const std::uint8_t> serverNonce, ChannelKeys& out) {
    if (policy.isNone()) return failure("security policy None has no keys to derive");
    if (clientNonce.size() != policy.nonceLength)
        return failure("client nonce of " + std::to_string(clientNonce.size()) + " bytes, " +
                       std::string(policy.shortName) + " needs " + std::to_string(policy.nonceLength));
    if (serverNonce.size() != policy.nonceLength)
        return failure("server nonce of " + std::to_string(serverNonce.size()) + " bytes, " +
                       std::string(policy.shortName) + " needs " + std::to_string(policy.nonceLength));
    ChannelKeys keys;
    // The roles cross over: the client's keys use the server nonce as secret and the client nonce
    // as seed, the server's keys the reverse. Swapping them would exchange the two key sets, and
    // the peer could no longer verify or decrypt messages.
    if (auto err = deriveKeys(policy, serverNonce, clientNonce, keys.client)) return err;
    if (auto err = deriveKeys(policy, clientNonce, serverNonce, keys.server)) return err;
    out = std::move(keys);
    return {};
}

}  // namespace tarnel::opcua::security
