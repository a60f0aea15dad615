// The symmetric primitives of a secure channel: HMAC-SHA256 over a chunk
// and AES-CBC over its encrypted part. AES runs without OpenSSL's padding:
// the chunk carries OPC UA's own padding and is a whole number of blocks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

namespace tarnel::opcua::security {

inline constexpr std::size_t kHmacSha256Size = 32;
inline constexpr std::size_t kAesBlockSize = 16;

// HMAC-SHA256 of `data` under `key` (32 bytes into `mac`).
Error hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::vector<std::uint8_t>& mac);

// Fails unless `mac` is the HMAC-SHA256 of `data`; the comparison takes the
// same time wherever the bytes differ.
Error verifyHmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> mac);

// AES-CBC with a 16-byte (AES-128) or 32-byte (AES-256) key and a 16-byte
// IV; the input is a whole number of 16-byte blocks and the output has the
// same length.
Error aesCbcEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                    std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& ciphertext);
Error aesCbcDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                    std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& plaintext);

}  // namespace tarnel::opcua::security
