/*
 * Sizes and writes the footer that brings a chunk's encrypted part to whole plaintext blocks. The
 * symmetric and asymmetric variants only pick the block, signature and key sizes for chunkPadding,
 * whose result appendPadding then writes ahead of the signature.
 */
#include "protocols/opcua/client/security/padding.h"

#include "protocols/opcua/client/security/asymmetric_crypto.h"

namespace tarnel::opcua::security {

ChunkPadding chunkPadding(std::size_t bytesToWrite, std::size_t plainTextBlockSize,
                          std::size_t signatureSize, std::size_t encryptionKeyBits) {
    ChunkPadding p;
    // Without a block size there is nothing to fill, and the modulo below would divide by zero.
    if (plainTextBlockSize == 0) return p;
    p.extraPadding = encryptionKeyBits > 2048;
    const std::size_t sizeBytes = p.extraPadding ? 2 : 1;
    // With 16-byte blocks, a 32-byte signature and 20 bytes to write: 20 + 32 + 1 = 53, 53 % 16 =
    // 5, so 11 bytes of padding and 64 in all.
    p.paddingSize = plainTextBlockSize -
                     ((bytesToWrite + signatureSize + sizeBytes) % plainTextBlockSize);
    return p;
}

ChunkPadding symmetricPadding(const SecurityPolicy& policy, std::size_t bytesToWrite) {
    return chunkPadding(bytesToWrite, policy.encryptingBlockSize, policy.symmetricSignatureSize,
                        policy.encryptingKeyLength * 8);
}

ChunkPadding asymmetricPadding(const SecurityPolicy& policy, std::size_t bytesToWrite,
                               std::size_t senderKeyBytes, std::size_t receiverKeyBytes) {
    return chunkPadding(bytesToWrite, oaepPlainTextBlockSize(policy.asymmetricEncryption, receiverKeyBytes),
                        senderKeyBytes, receiverKeyBytes * 8);
}

std::size_t maxBodySize(std::size_t chunkSize, std::size_t securityHeaderSize,
                        std::size_t plainTextBlockSize, std::size_t cipherTextBlockSize,
                        std::size_t signatureSize) {
    const std::size_t fixed = kMessageHeaderSize + securityHeaderSize + signatureSize + 1;
    // Tested first because the subtraction below is unsigned and would wrap.
    if (cipherTextBlockSize == 0 || chunkSize <= fixed) return 0;
    const std::size_t room = plainTextBlockSize * ((chunkSize - fixed) / cipherTextBlockSize);
    return room > kSequenceHeaderSize ? room - kSequenceHeaderSize : 0;
}

void appendPadding(const ChunkPadding& padding, std::vector<std::uint8_t>& out) {
    const std::uint8_t low = padding.paddingSizeByte();
    out.push_back(low);
    // A paddingSize of 300 gives 300 bytes of 44, then 1 as the high byte.
    out.insert(out.end(), padding.paddingSize, low);
    if (padding.extraPadding) out.push_back(padding.extraPaddingSizeByte());
}

}  // namespace tarnel::opcua::security
