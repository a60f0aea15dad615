// Modbus RTU framing: slave address, PDU and the CRC-16 of the serial line
// (polynomial 0xA001 reflected, initial 0xFFFF, low byte first on the wire).
#pragma once

#include <cstdint>
#include <span>

#include "protocols/modbus/client/pdu.h"

namespace tarnel::modbus::rtuframe {

inline constexpr std::size_t kMinReply = 4;   // address, function, CRC
inline constexpr std::size_t kMaxAdu = 256;

std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// Writes the ADU into `out` (at least kMaxAdu bytes); returns its size.
std::size_t encode(std::uint8_t slave, const Pdu& pdu, std::uint8_t* out);

// How many bytes the whole reply has, judged from its first bytes: 0 while
// that cannot be told yet (fewer than three bytes), kUnknownLength for a
// function code without a fixed reply shape.
inline constexpr std::size_t kUnknownLength = static_cast<std::size_t>(-1);
std::size_t expectedLength(std::span<const std::uint8_t> head);

// Checks a received reply (length, slave address, CRC) and takes its PDU.
Error decode(std::span<const std::uint8_t> adu, std::uint8_t slave, Pdu& out);

}  // namespace tarnel::modbus::rtuframe
