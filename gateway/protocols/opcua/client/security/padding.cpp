#include "protocols/opcua/client/security/padding.h"

#include "protocols/opcua/client/security/asymmetric_crypto.h"

namespace tarnel::opcua::security {

ChunkPadding chunkPadding(std::size_t bytes_to_write, std::size_t plain_text_block_size,
                          std::size_t signature_size, std::size_t encryption_key_bits) {
    ChunkPadding p;
    if (plain_text_block_size == 0) return p;
    p.extra_padding = encryption_key_bits > 2048;
    const std::size_t size_bytes = p.extra_padding ? 2 : 1;
    p.padding_size = plain_text_block_size -
                     ((bytes_to_write + signature_size + size_bytes) % plain_text_block_size);
    return p;
}

ChunkPadding symmetricPadding(const SecurityPolicy& policy, std::size_t bytes_to_write) {
    return chunkPadding(bytes_to_write, policy.encrypting_block_size, policy.symmetric_signature_size,
                        policy.encrypting_key_length * 8);
}

ChunkPadding asymmetricPadding(const SecurityPolicy& policy, std::size_t bytes_to_write,
                               std::size_t sender_key_bytes, std::size_t receiver_key_bytes) {
    return chunkPadding(bytes_to_write, oaepPlainTextBlockSize(policy.asymmetric_encryption, receiver_key_bytes),
                        sender_key_bytes, receiver_key_bytes * 8);
}

std::size_t maxBodySize(std::size_t chunk_size, std::size_t security_header_size,
                        std::size_t plain_text_block_size, std::size_t cipher_text_block_size,
                        std::size_t signature_size) {
    const std::size_t fixed = kMessageHeaderSize + security_header_size + signature_size + 1;
    if (cipher_text_block_size == 0 || chunk_size <= fixed) return 0;
    const std::size_t room = plain_text_block_size * ((chunk_size - fixed) / cipher_text_block_size);
    return room > kSequenceHeaderSize ? room - kSequenceHeaderSize : 0;
}

void appendPadding(const ChunkPadding& padding, std::vector<std::uint8_t>& out) {
    const std::uint8_t low = padding.paddingSizeByte();
    out.push_back(low);
    out.insert(out.end(), padding.padding_size, low);
    if (padding.extra_padding) out.push_back(padding.extraPaddingSizeByte());
}

}  // namespace tarnel::opcua::security
