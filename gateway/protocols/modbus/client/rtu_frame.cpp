/*
 * Turns a PDU into a serial frame and a received frame back into a PDU. For one exchange, encode
 * builds the request, expectedLength tells from the first reply bytes how many to wait for, and
 * decode checks the collected frame. The only shared data is a constant CRC table computed at
 * compile time.
 */
#include "protocols/modbus/client/rtu_frame.h"

#include <array>
#include <fmt/format.h>

namespace tarnel::modbus::rtuframe {
namespace {

// Entry i is what eight shift steps make of byte i, which lets crc16 take a whole byte per lookup;
// entry 1 is 0xC0C1.
constexpr std::array<std::uint16_t, 256> makeTable() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t c = static_cast<std::uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : static_cast<std::uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr auto kTable = makeTable();

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
    return crc;
}

std::size_t encode(std::uint8_t slave, const Pdu& pdu, std::uint8_t* out) {
    out[0] = slave;
    out[1] = pdu.function;
    std::copy(pdu.data.begin(), pdu.data.end(), out + 2);
    // The CRC covers slave address and function as well as the data. `out` needs four bytes beyond
    // the data, so 252 data bytes fill kMaxAdu exactly.
    std::size_t n = 2 + pdu.data.size();
    std::uint16_t crc = crc16({out, n});
    out[n] = static_cast<std::uint8_t>(crc);
    out[n + 1] = static_cast<std::uint8_t>(crc >> 8);
    return n + 2;
}

std::size_t expectedLength(std::span<const std::uint8_t> head) {
    if (head.size() < 3) return 0;
    std::uint8_t function = head[1];
    // Tested before the switch, since a code such as 0x83 matches no case and would count as
    // unknown length.
    if (function & fc::kExceptionBit) return 5;  // address, function, code, CRC
    switch (function) {
        case fc::kReadCoils:
        case fc::kReadDiscreteInputs:
        case fc::kReadHoldingRegisters:
        case fc::kReadInputRegisters:
            // Address, function and count byte, then the data and the CRC: a count of 4 gives 3 +
            // 4 + 2 = 9.
            return 3 + head[2] + 2;
        case fc::kWriteSingleCoil:
        case fc::kWriteSingleRegister:
        case fc::kWriteMultipleCoils:
        case fc::kWriteMultipleRegisters:
            return 8;
        default:
            return kUnknownLength;
    }
}

Error decode(std::span<const std::uint8_t> adu, std::uint8_t slave, Pdu& out) {
    // Guarantees that the address, function and CRC reads below stay inside the frame; at four
    // bytes the PDU data is empty.
    if (adu.size() < kMinReply) {
        return Error::failure(
            fmt::format("modbus: response length '{}' does not meet minimum '{}'", adu.size(), kMinReply));
    }
    // Compared before the CRC, so a damaged address byte is reported as a wrong slave id.
    if (adu[0] != slave)
        return Error::failure(fmt::format("modbus: response slave id '{}' does not match request '{}'", adu[0], slave));
    std::size_t n = adu.size() - 2;
    std::uint16_t got = static_cast<std::uint16_t>(adu[n] | adu[n + 1] << 8);
    std::uint16_t want = crc16(adu.first(n));
    if (got != want)
        return Error::failure(fmt::format("modbus: response crc '{}' does not match expected '{}'", got, want));
    // `out` is written only after every check has passed.
    out.function = adu[1];
    out.data.assign(adu.begin() + 2, adu.begin() + static_cast<std::ptrdiff_t>(n));
    return {};
}

}  // namespace tarnel::modbus::rtuframe
