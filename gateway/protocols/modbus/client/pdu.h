// The Modbus protocol data unit: request building and reply checks for the
// eight operations, as pure functions with no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocols/modbus/client/client.h"

namespace tarnel::modbus {

namespace fc {
inline constexpr std::uint8_t kReadCoils = 1;
inline constexpr std::uint8_t kReadDiscreteInputs = 2;
inline constexpr std::uint8_t kReadHoldingRegisters = 3;
inline constexpr std::uint8_t kReadInputRegisters = 4;
inline constexpr std::uint8_t kWriteSingleCoil = 5;
inline constexpr std::uint8_t kWriteSingleRegister = 6;
inline constexpr std::uint8_t kWriteMultipleCoils = 15;
inline constexpr std::uint8_t kWriteMultipleRegisters = 16;
inline constexpr std::uint8_t kExceptionBit = 0x80;
}  // namespace fc

// Quantity limits of the operations.
namespace limit {
inline constexpr std::size_t kReadBits = 2000;
inline constexpr std::size_t kReadRegisters = 125;
inline constexpr std::size_t kWriteCoils = 1968;
inline constexpr std::size_t kWriteRegisters = 123;
inline constexpr std::size_t kMaxPduData = 252;  // a PDU is at most 253 bytes: function code + 252
}  // namespace limit

struct Pdu {
    std::uint8_t function = 0;
    Bytes data;
    friend bool operator==(const Pdu&, const Pdu&) = default;
};

// "modbus: quantity '%v' must be between '%v' and '%v'," or success.
Error checkQuantity(std::size_t quantity, std::size_t max);

Pdu readRequest(std::uint8_t function, std::uint16_t address, std::uint16_t quantity);
Pdu writeSingleRequest(std::uint8_t function, std::uint16_t address, std::uint16_t value);
Pdu writeMultipleRequest(std::uint8_t function, std::uint16_t address, std::uint16_t quantity,
                         std::span<const std::uint8_t> payload);

// Name of an exception code ("illegal data address", ..., "unknown").
std::string_view exceptionName(std::uint8_t code);

// The reply answers the request's function: an exception reply becomes its
// error, another function code an error of its own.
Error checkFunction(const Pdu& request, const Pdu& reply);

// Whether `reply` is an exception reply to `request` that says the device
// did not carry the request out: every exception code but acknowledge (5:
// accepted, being carried out) and gateway target failed to respond (11: the
// gateway may have passed it on).
bool refusedByException(const Pdu& request, const Pdu& reply);

// The data bytes of a read reply after its byte count.
Error readReplyData(const Pdu& reply, Bytes& out);

// The echo of a write reply: address, then value (single writes) or
// quantity (multiple writes).
enum class Echo { Value, Quantity };
Error checkWriteEcho(const Pdu& reply, std::uint16_t address, std::uint16_t second, Echo kind);

}  // namespace tarnel::modbus
