// Signed and encrypted chunks: building them for the server and opening
// what it sends.
#include "protocols/opcua/client/chunk_security.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "protocols/opcua/client/security/asymmetric_crypto.h"
#include "protocols/opcua/client/security/padding.h"
#include "protocols/opcua/client/security/symmetric_crypto.h"
#include "protocols/opcua/encoding/binary.h"

namespace tarnel::opcua {

using uatcp::MessageType;

namespace {

// Turns outgoing messages into signed, and where the mode asks for it encrypted, chunks, and turns
// received chunks back into plain frames. ChannelCredentials::complete has to succeed first, since
// the building and opening code dereferences the keys without checking them. Sending pads, writes
// the final size into the header, signs and then encrypts; receiving goes backwards: decrypt,
// check the signature, strip the padding, write the new size. OpenSecureChannel chunks use the RSA
// keys in the shared credentials, other chunks the SymmetricKeys the caller passes in.
// ChunkSecurity keeps no sequence number: the caller owns the counter, which moves only when a
// build succeeds.
constexpr std::size_t kMessageHeader = uatcp::kHeaderSize + 4;  // + channel id
constexpr std::size_t kSequenceHeader = 8;

// Little-endian, so 0x0102 is written as 02 01 00 00. It overwrites in place and never grows the
// vector: the four bytes at `at` must already exist.
void putU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Does no bounds check; the caller makes sure that four bytes follow `at`, as frameTokenId does.
std::uint32_t getU32(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
    return v;
}

// Lets raw bytes pass through Writer::string and Reader::string: on the wire a ByteString and a
// String are both a length followed by the bytes.
std::string asText(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

Error brokenChunk(const char* kind, const char* what) {
    return Error::failure(fmt::format("opcua: the {} of a {} chunk from the server does not check; the channel is closed",
                                      what, kind));
}

// Removes the padding that ends `plain` (the signature already cut off);
// false when it is not the padding a sender writes.
bool stripPadding(std::vector<std::uint8_t>& plain, std::size_t bodyStart, bool extraPadding) {
    // The padding ends with its own length: `count` bytes plus the one or two size bytes are
    // removed. With one size byte, a tail of 03 03 03 03 gives count 3 and loses four bytes.
    std::size_t end = plain.size();
    std::size_t sizeBytes = extraPadding ? 2 : 1;
    // Both length checks come before the reads and subtractions they cover, so a short chunk or a
    // large count cannot reach back into the sequence header that ends at bodyStart.
    if (end < bodyStart + sizeBytes) return false;
    std::uint8_t low = plain[end - sizeBytes];
    std::size_t count = low;
    // With two size bytes the last byte is the high half and the one before it the low half: a
    // tail of 02 01 means 0x0102, so 258 bytes plus the two go.
    if (extraPadding) count |= static_cast<std::size_t>(plain[end - 1]) << 8;
    if (end < bodyStart + sizeBytes + count) return false;
    std::size_t from = end - sizeBytes - count;
    // The differences are collected over the whole run and looked at once, so the loop does not
    // stop at the first wrong byte.
    std::uint8_t diff = 0;
    for (std::size_t i = from; i < end - sizeBytes; ++i) diff |= static_cast<std::uint8_t>(plain[i] ^ low);
    if (diff != 0) return false;
    plain.resize(from);
    return true;
}

// Writes the header size of the plain form that parseChunk reads.
void fixSize(std::vector<std::uint8_t>& frame) { putU32(frame, 4, static_cast<std::uint32_t>(frame.size())); }

}  // namespace

// Finds the end of the first certificate from its DER length alone; what follows it in the chain
// is ignored, and the contents are not parsed. `out` is untouched on error.
Error leafCertificate(std::span<const std::uint8_t> chain, std::vector<std::uint8_t>& out) {
    // A DER SEQUENCE: tag 0x30, then its length in short or long form.
    if (chain.size() < 2 || chain[0] != 0x30) return Error::failure("opcua: the server certificate is not DER");
    std::size_t length = 0;
    std::size_t header = 2;
    if (chain[1] < 0x80) {
        length = chain[1];
    } else {
        // In the long form the low seven bits count the length bytes that follow, highest first.
        // 30 82 03 10 gives n = 2, length 0x0310 = 784 and header 4, so the leaf is the first 788
        // bytes. A count of zero (indefinite length) is not allowed in DER, and more than four is
        // refused.
        std::size_t n = chain[1] & 0x7F;
        if (n == 0 || n > 4 || chain.size() < 2 + n) return Error::failure("opcua: the server certificate is not DER");
        for (std::size_t i = 0; i < n; ++i) length = (length << 8) | chain[2 + i];
        header += n;
    }
    if (chain.size() < header + length) return Error::failure("opcua: the server certificate is cut short");
    out.assign(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(header + length));
    return {};
}

// Needs policy, own and serverCertificate to be set beforehand. Our side is checked before the
// server certificate is parsed, so a local mistake is reported first.
Error ChannelCredentials::complete() {
    if (!policy || policy->isNone()) return Error::failure("opcua: a secured channel needs a security policy");
    if (!own || own->privateKey.empty()) return Error::failure("opcua: a secured channel needs our certificate");
    if (!policy->acceptsKeyBits(own->privateKey.sizeBits())) {
        return Error::failure(fmt::format("opcua: our certificate's key of {} bits does not suit policy {}",
                                          own->privateKey.sizeBits(), policy->shortName));
    }
    auto key = std::make_shared<security::RsaKey>();
    if (Error err = security::publicKeyFromCertificate(serverCertificate, *key)) return err;
    if (!policy->acceptsKeyBits(key->sizeBits())) {
        return Error::failure(fmt::format("opcua: the server certificate's key of {} bits does not suit policy {}",
                                          key->sizeBits(), policy->shortName));
    }
    if (Error err = security::certificateThumbprint(serverCertificate, serverThumbprint)) return err;
    // Assigned last, so serverKey is never set to a key that failed a check.
    serverKey = std::move(key);
    return {};
}

// The credentials are shared and used without a null check, so they must be present and completed
// before a chunk is built or opened.
ChunkSecurity::ChunkSecurity(std::shared_ptr<const ChannelCredentials> credentials) : cred_(std::move(credentials)) {}

// The token id stays readable in an encrypted chunk, so the keys can be picked before
// openSymmetric is called. In an OpenSecureChannel frame these bytes belong to the security header
// instead.
bool frameTokenId(std::span<const std::uint8_t> frame, std::uint32_t& out) {
    if (frame.size() < kMessageHeader + 4) return false;
    out = getU32(frame, kMessageHeader);
    return true;
}

// Works in a local buffer and touches `sequence` and `out` only at the end, so a failed build uses
// no number and appends nothing.
Error ChunkSecurity::buildOpen(const OutgoingMessage& m, const SendLimits& limits, std::uint32_t& sequence,
                               std::vector<std::uint8_t>& out) const {
    const auto& policy = *cred_->policy;
    const security::RsaKey& ours = cred_->own->privateKey;
    const security::RsaKey& theirs = *cred_->serverKey;
    std::vector<std::uint8_t> bytes;
    // The size is written as 0 for now; it is known only after padding and is filled in before
    // signing.
    uatcp::writeHeader(bytes, MessageType::Open, 'F', 0);
    Writer w(bytes);
    w.u32(m.channelId);
    w.string(std::optional<std::string>(std::string(policy.uri)));
    w.string(std::optional<std::string>(asText(cred_->own->der)));
    w.string(std::optional<std::string>(asText(cred_->serverThumbprint)));
    // Everything before this offset is sent readable, because the receiver needs the header to
    // find the right keys; everything from here on is encrypted.
    const std::size_t plainStart = bytes.size();
    w.u32(sequence);
    w.u32(m.requestId);
    w.bytes(m.body);

    // Block sizes follow the server's key, since we encrypt for it, while the signature size
    // follows ours, since we sign with it. The two keys may differ in size.
    const std::size_t plainBlock = security::oaepPlainTextBlockSize(policy.asymmetricEncryption, theirs.sizeBytes());
    const std::size_t cipherBlock = theirs.sizeBytes();
    const std::size_t signatureSize = ours.sizeBytes();
    auto padding = security::asymmetricPadding(policy, kSequenceHeader + m.body.size(), signatureSize,
                                               theirs.sizeBytes());
    security::appendPadding(padding, bytes);
    // The signature is counted before it exists because it is encrypted too: padding must make
    // sequence header, body, padding and signature together fill whole blocks.
    const std::size_t plainSize = bytes.size() - plainStart + signatureSize;
    if (plainBlock == 0 || plainSize % plainBlock != 0) return Error::failure("opcua: OpenSecureChannel padding is off");
    // RSA makes each block larger. With a 2048-bit server key and OAEP with SHA-1, 428 plain bytes
    // are two blocks of 214 and become two of 256, 512 bytes.
    const std::size_t total = plainStart + plainSize / plainBlock * cipherBlock;
    if (total > limits.chunkSize) {
        return Error::failure(fmt::format("opcua: OpenSecureChannel request of {} bytes exceeds the chunk size of {}",
                                          total, limits.chunkSize));
    }
    // The signature covers the header, so the size must be in place before signing, and it must be
    // the size after encryption, which is what the receiver sees.
    putU32(bytes, 4, static_cast<std::uint32_t>(total));
    std::vector<std::uint8_t> signature;
    if (Error err = security::rsaSign(ours, policy.asymmetricSignature, bytes, signature)) return err;
    bytes.insert(bytes.end(), signature.begin(), signature.end());
    std::vector<std::uint8_t> cipher;
    if (Error err = security::rsaOaepEncrypt(theirs, policy.asymmetricEncryption,
                                             std::span(bytes).subspan(plainStart), cipher)) {
        return err;
    }
    bytes.resize(plainStart);
    bytes.insert(bytes.end(), cipher.begin(), cipher.end());
    if (bytes.size() != total) return Error::failure("opcua: OpenSecureChannel chunk size is off");
    sequence = nextSequence(sequence);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
}

// Chunks are collected in `all` and numbered from a copy of the counter, so an error in a later
// chunk leaves both `out` and `sequence` as they were.
Error ChunkSecurity::buildSymmetric(const OutgoingMessage& m, const SendLimits& limits,
                                    const security::SymmetricKeys& keys, std::uint32_t& sequence,
                                    std::vector<std::uint8_t>& out) const {
    const auto& policy = *cred_->policy;
    const bool encrypt = encrypts();
    const std::size_t signatureSize = policy.symmetricSignatureSize;
    // `room` is the body bytes one chunk can carry and stays 0 when not even the overhead fits.
    // The comparison comes before the subtraction because the sizes are unsigned.
    std::size_t room = 0;
    if (encrypt) {
        room = security::maxBodySize(limits.chunkSize, 4, policy.encryptingBlockSize, policy.encryptingBlockSize,
                                     signatureSize);
    } else if (limits.chunkSize > kMessageHeader + 4 + kSequenceHeader + signatureSize) {
        room = limits.chunkSize - kMessageHeader - 4 - kSequenceHeader - signatureSize;
    }
    if (room == 0) return Error::failure(fmt::format("opcua: send buffer of {} bytes is too small", limits.chunkSize));
    // Rounds up, with at least one chunk so that an empty body is still sent. With room 100, a
    // body of 250 takes 3 chunks of 100, 100 and 50.
    std::size_t count = std::max<std::size_t>(1, (m.body.size() + room - 1) / room);
    if (Error err = checkSendLimits(m.body.size(), count, limits)) return err;
    std::vector<std::uint8_t> all;
    std::uint32_t seq = sequence;
    std::vector<std::uint8_t> mac;
    std::vector<std::uint8_t> cipher;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t from = i * room;
        std::size_t n = std::min(room, m.body.size() - from);
        std::vector<std::uint8_t> bytes;
        bytes.reserve(kMessageHeader + 4 + kSequenceHeader + n + policy.encryptingBlockSize + signatureSize + 2);
        uatcp::writeHeader(bytes, m.type, i + 1 == count ? 'F' : 'C', 0);
        Writer w(bytes);
        w.u32(m.channelId);
        w.u32(m.tokenId);
        const std::size_t plainStart = bytes.size();
        w.u32(seq);
        w.u32(m.requestId);
        w.bytes(m.body.subspan(from, n));
        if (encrypt) security::appendPadding(security::symmetricPadding(policy, kSequenceHeader + n), bytes);
        // The MAC covers the header, so the size has to include the signature that is not appended
        // yet. Encryption does not change it, as the padded data keeps its length.
        putU32(bytes, 4, static_cast<std::uint32_t>(bytes.size() + signatureSize));
        if (Error err = security::hmacSha256(keys.signingKey, bytes, mac)) return err;
        bytes.insert(bytes.end(), mac.begin(), mac.end());
        if (encrypt) {
            // Each chunk starts again from keys.iv instead of continuing the previous chunk's
            // cipher, so the receiver can open each one by itself.
            if (Error err = security::aesCbcEncrypt(keys.encryptingKey, keys.iv, std::span(bytes).subspan(plainStart),
                                                    cipher)) {
                return err;
            }
            std::copy(cipher.begin(), cipher.end(), bytes.begin() + static_cast<std::ptrdiff_t>(plainStart));
        }
        all.insert(all.end(), bytes.begin(), bytes.end());
        seq = nextSequence(seq);
    }
    sequence = seq;
    out.insert(out.end(), all.begin(), all.end());
    return {};
}

// The frame must hold at least the message header and channel id, as subspan does not check. It is
// replaced only after all checks pass.
Error ChunkSecurity::openAsymmetric(std::vector<std::uint8_t>& frame) const {
    const auto& policy = *cred_->policy;
    const security::RsaKey& ours = cred_->own->privateKey;
    const security::RsaKey& theirs = *cred_->serverKey;
    Reader r(std::span<const std::uint8_t>(frame).subspan(kMessageHeader));
    std::optional<std::string> uri, certificate, thumbprint;
    if (Error e = r.string(uri)) return e.wrap("opcua: security header");
    if (Error e = r.string(certificate)) return e.wrap("opcua: security header");
    if (Error e = r.string(thumbprint)) return e.wrap("opcua: security header");
    if (uri != std::optional<std::string>(std::string(policy.uri))) {
        return Error::failure(fmt::format("opcua: the server answered with security policy {}", uri.value_or("(null)")));
    }
    std::vector<std::uint8_t> leaf;
    // An Error counts as true when it holds a failure, so a certificate that cannot be read is
    // refused just like a different one. Only the leaf is compared, because the server may send
    // its chain.
    if (!certificate ||
        leafCertificate(std::span(reinterpret_cast<const std::uint8_t*>(certificate->data()), certificate->size()),
                        leaf) ||
        leaf != cred_->serverCertificate) {
        return Error::failure("opcua: the server signed OpenSecureChannel with another certificate than its endpoint's");
    }
    if (thumbprint != std::optional<std::string>(asText(cred_->own->thumbprint))) {
        return Error::failure("opcua: the server encrypted OpenSecureChannel for another certificate than ours");
    }
    const std::size_t plainStart = frame.size() - r.remaining();
    // Receiving swaps the roles: encryption blocks follow our key's size and the signature follows
    // the server's.
    const std::size_t cipherBlock = ours.sizeBytes();
    if (r.remaining() == 0 || r.remaining() % cipherBlock != 0) return brokenChunk("OpenSecureChannel", "encryption");
    security::SecretBytes plain;
    // The cause of a failed decryption is dropped; the caller learns only that the encryption did
    // not check.
    if (security::rsaOaepDecrypt(ours, policy.asymmetricEncryption, std::span(frame).subspan(plainStart), plain)) {
        return brokenChunk("OpenSecureChannel", "encryption");
    }
    const std::size_t signatureSize = theirs.sizeBytes();
    if (plain.size() < kSequenceHeader + signatureSize) return brokenChunk("OpenSecureChannel", "signature");
    // The signature covers the readable header as received plus the decrypted part up to the
    // signature, so the two are joined here. The header must still hold the size of the encrypted
    // chunk; fixSize comes only after the check.
    std::vector<std::uint8_t> signed_(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(plainStart));
    signed_.insert(signed_.end(), plain.begin(), plain.end() - static_cast<std::ptrdiff_t>(signatureSize));
    if (security::rsaVerify(theirs, policy.asymmetricSignature, signed_,
                            std::span<const std::uint8_t>(plain).subspan(plain.size() - signatureSize))) {
        return brokenChunk("OpenSecureChannel", "signature");
    }
    // The second size byte exists only when the encrypting key is longer than 2048 bits, and the
    // server encrypts with ours.
    if (!stripPadding(signed_, plainStart + kSequenceHeader, ours.sizeBits() > 2048)) {
        return brokenChunk("OpenSecureChannel", "padding");
    }
    frame = std::move(signed_);
    fixSize(frame);
    return {};
}

// Decrypts into `frame` itself, before the signature is checked, so after an error the frame may
// be changed and must not be parsed.
Error ChunkSecurity::openSymmetric(std::vector<std::uint8_t>& frame, const security::SymmetricKeys& keys) const {
    const auto& policy = *cred_->policy;
    const std::size_t plainStart = kMessageHeader + 4;
    const std::size_t signatureSize = policy.symmetricSignatureSize;
    const char* kind = frame.size() > 3 && frame[0] == 'C' && frame[1] == 'L' ? "CloseSecureChannel" : "message";
    if (encrypts()) {
        // The min keeps a frame shorter than the headers from wrapping the unsigned subtraction;
        // it gives 0, which is refused.
        std::size_t n = frame.size() - std::min(frame.size(), plainStart);
        if (n == 0 || n % policy.encryptingBlockSize != 0) return brokenChunk(kind, "encryption");
        std::vector<std::uint8_t> plain;
        if (security::aesCbcDecrypt(keys.encryptingKey, keys.iv, std::span(frame).subspan(plainStart), plain)) {
            return brokenChunk(kind, "encryption");
        }
        std::copy(plain.begin(), plain.end(), frame.begin() + static_cast<std::ptrdiff_t>(plainStart));
    }
    if (frame.size() < plainStart + kSequenceHeader + signatureSize) return brokenChunk(kind, "signature");
    const std::size_t signedEnd = frame.size() - signatureSize;
    if (security::verifyHmacSha256(keys.signingKey, std::span(frame).first(signedEnd),
                                   std::span(frame).subspan(signedEnd))) {
        return brokenChunk(kind, "signature");
    }
    frame.resize(signedEnd);
    // Padding is there only when the chunk was encrypted; a chunk that is only signed has its body
    // right before the signature.
    if (encrypts() && !stripPadding(frame, plainStart + kSequenceHeader, false)) return brokenChunk(kind, "padding");
    fixSize(frame);
    return {};
}

}  // namespace tarnel::opcua
