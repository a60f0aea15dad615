// The padding of an encrypted chunk (OPC UA Part 6, 6.7.2.5, the message
// footer): after the sequence header and body come PaddingSize, Padding
// bytes that each repeat PaddingSize, ExtraPaddingSize when the encrypting
// key is over 2048 bits, then the signature, so that everything from the
// sequence header to the end of the signature fills whole plaintext blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocols/opcua/client/security/security_policy.h"

namespace tarnel::opcua::security {

inline constexpr std::size_t kSequenceHeaderSize = 8;
inline constexpr std::size_t kMessageHeaderSize = 12;

struct ChunkPadding {
    std::size_t paddingSize = 0;      // the Padding bytes (the two-byte count when extraPadding)
    bool extraPadding = false;        // an ExtraPaddingSize byte follows the padding
    // Bytes between the body and the signature: PaddingSize, Padding,
    // ExtraPaddingSize.
    std::size_t footerBytes() const { return 1 + paddingSize + (extraPadding ? 1 : 0); }
    std::uint8_t paddingSizeByte() const { return static_cast<std::uint8_t>(paddingSize & 0xFF); }
    std::uint8_t extraPaddingSizeByte() const { return static_cast<std::uint8_t>((paddingSize >> 8) & 0xFF); }
};

// bytesToWrite: the sequence header and the body (what goes before the
// padding in the encrypted part). As OPC UA writes it:
//   PaddingSize = PlainTextBlockSize - ((BytesToWrite + SignatureSize + 1) % PlainTextBlockSize)
// with one more byte in the sum when ExtraPaddingSize is present, so a body
// already on a block boundary still gets a whole block of padding.
// `encryptionKeyBits` is the size of the key that encrypts the chunk: the
// receiver's RSA key for OpenSecureChannel, the AES key otherwise.
ChunkPadding chunkPadding(std::size_t bytesToWrite, std::size_t plainTextBlockSize,
                          std::size_t signatureSize, std::size_t encryptionKeyBits);

// The padding of a symmetrically encrypted chunk under `policy` (AES block,
// HMAC signature).
ChunkPadding symmetricPadding(const SecurityPolicy& policy, std::size_t bytesToWrite);

// The padding of an OpenSecureChannel chunk: RSA-OAEP blocks of the
// receiver's key, signed with the sender's key.
ChunkPadding asymmetricPadding(const SecurityPolicy& policy, std::size_t bytesToWrite,
                               std::size_t senderKeyBytes, std::size_t receiverKeyBytes);

// Room for the body in one chunk:
//   PlainTextBlockSize * floor((ChunkSize - MessageHeaderSize - SecurityHeaderSize
//                               - SignatureSize - 1) / CipherTextBlockSize) - SequenceHeaderSize
// 0 when not even that fits.
std::size_t maxBodySize(std::size_t chunkSize, std::size_t securityHeaderSize,
                        std::size_t plainTextBlockSize, std::size_t cipherTextBlockSize,
                        std::size_t signatureSize);

// Appends PaddingSize, the padding and ExtraPaddingSize to `out`.
void appendPadding(const ChunkPadding& padding, std::vector<std::uint8_t>& out);

}  // namespace tarnel::opcua::security
