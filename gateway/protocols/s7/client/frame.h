// The layers under every S7 message: the RFC 1006 TPKT (version 3, reserved
// byte, 16-bit length counting the whole frame) and the ISO 8073 class 0
// data TPDU (length indicator 2, code 0xF0, last-unit flag with number 0).
// Pure byte functions; no socket in sight.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnel::s7::wire {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kTpktVersion = 3;
inline constexpr std::size_t kTpktHeader = 4;
inline constexpr std::size_t kIsoHeader = 7;  // TPKT and the data TPDU header
inline constexpr std::uint8_t kCotpData = 0xF0;
inline constexpr std::uint8_t kCotpEot = 0x80;

// S7 messages: protocol id 0x32, message type, reserved, PDU reference,
// parameter length, data length; an acknowledgement adds error class and code.
inline constexpr std::uint8_t kS7Protocol = 0x32;
inline constexpr std::uint8_t kJob = 0x01;
inline constexpr std::uint8_t kAckData = 0x03;
inline constexpr std::size_t kJobHeader = 10;
inline constexpr std::size_t kAckHeader = 12;

// The PDU length we propose, and so the largest frame we accept.
inline constexpr std::uint16_t kProposedPdu = 480;
inline constexpr std::size_t kMinFrame = 16;
inline constexpr std::size_t kMaxFrame = kIsoHeader + kProposedPdu;  // 487
// A TPKT holding only the data TPDU header: carries nothing, skipped.
inline constexpr std::size_t kEmptyFrame = kIsoHeader;

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// The frame length a TPKT header announces.
inline std::size_t tpktLength(std::span<const std::uint8_t, kTpktHeader> header) { return get16(header.data() + 2); }

// TPKT and data TPDU headers followed by `s7` (an S7 header, parameters
// and data).
Bytes dataFrame(std::span<const std::uint8_t> s7);

// The S7 job header for parameters and data of the given lengths.
void putJobHeader(std::uint8_t* out, std::uint16_t pduRef, std::uint16_t paramLength, std::uint16_t dataLength);
// The S7 acknowledgement header (message type 0x03).
void putAckHeader(std::uint8_t* out, std::uint16_t pduRef, std::uint16_t paramLength, std::uint16_t dataLength,
                  std::uint8_t errorClass, std::uint8_t errorCode);

}  // namespace tarnel::s7::wire
