// Modbus TCP framing: the MBAP header (transaction identifier, protocol
// identifier 0, length, unit identifier) in front of the PDU.
#pragma once

#include <cstdint>
#include <span>

#include "protocols/modbus/client/pdu.h"

namespace tarnel::modbus::tcpframe {

inline constexpr std::size_t kHeaderSize = 7;
inline constexpr std::size_t kMaxLength = 254;  // unit identifier + the largest PDU
inline constexpr std::size_t kMaxAdu = 6 + kMaxLength;

// Writes the ADU into `out` (at least kMaxAdu bytes); returns its size.
std::size_t encode(std::uint16_t transactionId, std::uint8_t unitId, const Pdu& pdu, std::uint8_t* out);

// The length field of a reply header, checked against zero and the maximum.
Error headerLength(std::span<const std::uint8_t, kHeaderSize> header, std::uint16_t& length);

// Checks a whole reply (header and the PDU bytes received) against the
// request's identifiers and takes its PDU.
Error decode(std::span<const std::uint8_t> adu, std::uint16_t transactionId, std::uint8_t unitId, Pdu& out);

}  // namespace tarnel::modbus::tcpframe
