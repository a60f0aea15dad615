// Symmetric keys of a secure channel from the two nonces of
// OpenSecureChannel (OPC UA Part 6, 6.7.5 "Deriving keys"): P_SHA256, the
// TLS 1.2 expansion of RFC 5246 section 5, yields for each side its signing
// key, encrypting key and IV, in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocols/opcua/client/security/secret_bytes.h"
#include "protocols/opcua/client/security/security_policy.h"
#include "util/error.h"

namespace tarnel::opcua::security {

// P_SHA256(secret, seed) cut to `length` bytes:
//   A(0) = seed, A(i) = HMAC(secret, A(i-1)),
//   output = HMAC(secret, A(1) + seed) + HMAC(secret, A(2) + seed) + ...
Error pSha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed, std::size_t length,
              SecretBytes& out);

struct SymmetricKeys {
    SecretBytes signingKey;
    SecretBytes encryptingKey;
    SecretBytes iv;
};

struct ChannelKeys {
    SymmetricKeys client;  // what the client signs and encrypts with
    SymmetricKeys server;  // what the server signs and encrypts with
};

// One side's keys: P_SHA256(secret, seed) split into signing key,
// encrypting key and IV with the policy's lengths.
Error deriveKeys(const SecurityPolicy& policy, std::span<const std::uint8_t> secret,
                 std::span<const std::uint8_t> seed, SymmetricKeys& out);

// Both sides: the client's keys with the server nonce as secret and the
// client nonce as seed, the server's the other way round. Both nonces must
// have the policy's nonce length; policy None has no keys to derive.
Error deriveChannelKeys(const SecurityPolicy& policy, std::span<const std::uint8_t> clientNonce,
                        std::span<const std::uint8_t> serverNonce, ChannelKeys& out);

}  // namespace tarnel::opcua::security
