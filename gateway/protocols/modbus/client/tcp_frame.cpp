/*
 * Builds and checks Modbus TCP frames in the caller's buffers, without I/O or state of its own. A
 * client encodes its request, reads the seven header bytes, learns from headerLength how much
 * follows, and passes the collected bytes to decode. The length field counts from the unit
 * identifier on, so it is one more than the PDU size and leaves out the first six bytes.
 */
#include "protocols/modbus/client/tcp_frame.h"

#include <fmt/format.h>

namespace tarnel::modbus::tcpframe {
namespace {
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
}  // namespace

// The request's data must be at most 252 bytes to fit a kMaxAdu buffer: 8 + 252 = 260.
std::size_t encode(std::uint16_t transactionId, std::uint8_t unitId, const Pdu& pdu, std::uint8_t* out) {
    std::size_t pduSize = 1 + pdu.data.size();
    put16(out, transactionId);
    put16(out + 2, 0);
    // A function code with four data bytes makes pduSize 5, the length field 6 and the returned
    // size 12.
    put16(out + 4, static_cast<std::uint16_t>(1 + pduSize));
    out[6] = unitId;
    out[7] = pdu.function;
    std::copy(pdu.data.begin(), pdu.data.end(), out + 8);
    return kHeaderSize + pduSize;
}

Error headerLength(std::span<const std::uint8_t, kHeaderSize> header, std::uint16_t& length) {
    length = get16(header.data() + 4);
    if (length == 0) return Error::failure(fmt::format("modbus: length in response header '{}' must not be zero", length));
    // This cap keeps 6 + length within kMaxAdu, so a reply that passes fits a buffer of that size.
    if (length > kMaxLength) {
        return Error::failure(
            fmt::format("modbus: length in response header '{}' must not greater than '{}'", length, kMaxLength));
    }
    return {};
}

Error decode(std::span<const std::uint8_t> adu, std::uint16_t transactionId, std::uint8_t unitId, Pdu& out) {
    if (adu.size() < kHeaderSize) {
        return Error::failure(fmt::format("modbus: response length '{}' does not meet minimum '{}'", adu.size(),
                                          kHeaderSize));
    }
    const std::uint8_t* h = adu.data();
    std::uint16_t tid = get16(h);
    if (tid != transactionId) {
        return Error::failure(
            fmt::format("modbus: response transaction id '{}' does not match request '{}'", tid, transactionId));
    }
    std::uint16_t pid = get16(h + 2);
    if (pid != 0) return Error::failure(fmt::format("modbus: response protocol id '{}' does not match request '{}'", pid, 0));
    if (h[6] != unitId) {
        return Error::failure(fmt::format("modbus: response unit id '{}' does not match request '{}'", h[6], unitId));
    }
    std::size_t length = get16(h + 4);
    std::size_t pduLength = adu.size() - kHeaderSize;
    // Testing for zero first keeps length - 1 from wrapping around. A reply cut short ends here: a
    // length of 6 promises 5 PDU bytes, and 3 received do not match.
    if (length < 1 || pduLength != length - 1) {
        return Error::failure(fmt::format("modbus: length in response '{}' does not match pdu data length '{}'",
                                          length == 0 ? 0 : length - 1, pduLength));
    }
    // A length of 1 passes the match above with no PDU, and the function code read next would lie
    // past the end.
    if (pduLength == 0) return Error::failure("modbus: response data is empty");
    out.function = adu[kHeaderSize];
    out.data.assign(adu.begin() + kHeaderSize + 1, adu.end());
    return {};
}

}  // namespace tarnel::modbus::tcpframe
