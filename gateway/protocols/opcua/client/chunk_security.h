// Signing and encrypting the chunks of a secure channel whose security
// policy is not None (OPC UA Part 6, 6.7.2): OpenSecureChannel chunks with
// the asymmetric algorithms (signed with our key, encrypted for the
// server's), every other chunk with the keys derived from the nonces of the
// channel's token (signed in mode Sign, signed and encrypted in mode
// SignAndEncrypt). Received chunks are checked and turned back into the
// plain form that parseChunk reads: the same header with the size of what
// is left, the security and sequence headers, and the body. A chunk whose
// signature or padding does not check yields an error and nothing of it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "protocols/opcua/client/chunks.h"
#include "protocols/opcua/client/security/key_derivation.h"
#include "protocols/opcua/client/security/pki_store.h"
#include "protocols/opcua/client/security/security_policy.h"
#include "protocols/opcua/client/security_mode.h"
#include "util/error.h"

namespace tarnel::opcua {

// Both ends of a secured channel: the policy and mode, our certificate and
// key, the server's certificate and public key.
struct ChannelCredentials {
    const security::SecurityPolicy* policy = nullptr;  // never None
    SecurityMode mode = SecurityMode::SignAndEncrypt;  // Sign or SignAndEncrypt
    std::shared_ptr<const security::OwnCertificate> own;
    std::vector<std::uint8_t> serverCertificate;  // DER, the leaf only
    std::shared_ptr<const security::RsaKey> serverKey;
    std::vector<std::uint8_t> serverThumbprint;   // SHA-1 of serverCertificate

    // Checks the sizes the policy allows for both keys, and fills serverKey
    // and serverThumbprint from serverCertificate.
    Error complete();
};

// The leaf certificate at the start of a DER chain (a certificate field may
// hold the whole chain, leaf first).
Error leafCertificate(std::span<const std::uint8_t> chain, std::vector<std::uint8_t>& out);

class ChunkSecurity {
public:
    explicit ChunkSecurity(std::shared_ptr<const ChannelCredentials> credentials);

    const ChannelCredentials& credentials() const { return *cred_; }
    bool encrypts() const { return cred_->mode == SecurityMode::SignAndEncrypt; }

    // One OpenSecureChannel request as one signed and encrypted chunk;
    // numbers it with `sequence` (left at the next number). Fails when it
    // does not fit one chunk of the agreed size.
    Error buildOpen(const OutgoingMessage& m, const SendLimits& limits, std::uint32_t& sequence,
                    std::vector<std::uint8_t>& out) const;
    // A MSG or CLO message in chunks signed (and encrypted) with our keys
    // of the token; the limits count the body as the plain form does.
    Error buildSymmetric(const OutgoingMessage& m, const SendLimits& limits, const security::SymmetricKeys& keys,
                         std::uint32_t& sequence, std::vector<std::uint8_t>& out) const;

    // A received OpenSecureChannel chunk: decrypted with our key, its
    // signature checked with the server's, the certificate and thumbprint
    // of its header checked, padding and signature removed.
    Error openAsymmetric(std::vector<std::uint8_t>& frame) const;
    // A received MSG or CLO chunk under the server's keys of its token.
    Error openSymmetric(std::vector<std::uint8_t>& frame, const security::SymmetricKeys& keys) const;

private:
    std::shared_ptr<const ChannelCredentials> cred_;
};

// The token id of a received MSG or CLO frame (the four bytes after the
// channel id); false when the frame is too short.
bool frameTokenId(std::span<const std::uint8_t> frame, std::uint32_t& out);

}  // namespace tarnel::opcua
