/*
 * Builds request PDUs and checks reply PDUs, working only on the arguments passed in. A reply goes
 * through checkFunction first, because an exception reply carries its code where readReplyData and
 * checkWriteEcho expect a byte count or an address. Failures come back as an Error with its text,
 * and an empty Error means success.
 */
#include "protocols/modbus/client/pdu.h"

#include <fmt/format.h>

namespace tarnel::modbus {
namespace {

// High byte first, the order Modbus uses for 16-bit fields: 0x1234 is appended as 0x12, 0x34.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// Reads without a bounds check, so b must hold at + 2 bytes; checkWriteEcho makes sure of that by
// its size test.
std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

}  // namespace

Error checkQuantity(std::size_t quantity, std::size_t max) {
    if (quantity >= 1 && quantity <= max) return {};
    return Error::failure(fmt::format("modbus: quantity '{}' must be between '{}' and '{}',", quantity, 1, max));
}

Pdu readRequest(std::uint8_t function, std::uint16_t address, std::uint16_t quantity) {
    Pdu p{function, {}};
    p.data.reserve(4);
    put16(p.data, address);
    put16(p.data, quantity);
    return p;
}

Pdu writeSingleRequest(std::uint8_t function, std::uint16_t address, std::uint16_t value) {
    // A single write has the same layout as a read request, so the value simply takes the place of
    // the quantity.
    return readRequest(function, address, value);
}

Pdu writeMultipleRequest(std::uint8_t function, std::uint16_t address, std::uint16_t quantity,
                         std::span<const std::uint8_t> payload) {
    Pdu p{function, {}};
    p.data.reserve(5 + payload.size());
    put16(p.data, address);
    put16(p.data, quantity);
    // The byte count is a single byte, so a payload above 255 bytes would wrap here. The quantity
    // limits keep it below that: 1968 packed coils and 123 registers both come to 246 bytes.
    p.data.push_back(static_cast<std::uint8_t>(payload.size()));
    p.data.insert(p.data.end(), payload.begin(), payload.end());
    return p;
}

std::string_view exceptionName(std::uint8_t code) {
    switch (code) {
        case 1: return "illegal function";
        case 2: return "illegal data address";
        case 3: return "illegal data value";
        case 4: return "server device failure";
        case 5: return "acknowledge";
        case 6: return "server device busy";
        case 8: return "memory parity error";
        case 10: return "gateway path unavailable";
        case 11: return "gateway target device failed to respond";
        default: return "unknown";
    }
}

Error checkFunction(const Pdu& request, const Pdu& reply) {
    if (reply.function == request.function) return {};
    // An exception reply repeats the request's function with the top bit set. Function 3 refused
    // with code 2 comes back as 131, and the error text shows that 131, not 3.
    if (reply.function == (request.function | fc::kExceptionBit)) {
        if (reply.data.empty()) return Error::failure("modbus: response data is empty");
        std::uint8_t code = reply.data[0];
        return Error::failure(fmt::format("modbus: exception '{}' ({}), function '{}'", code, exceptionName(code),
                                          reply.function));
    }
    return Error::failure(fmt::format("modbus: response function code '{}' does not match request '{}'",
                                      reply.function, request.function));
}

bool refusedByException(const Pdu& request, const Pdu& reply) {
    // Without a code there is no proof that the device held back, so the answer is false and the
    // caller goes on assuming it may have acted.
    if (reply.function != (request.function | fc::kExceptionBit) || reply.data.empty()) return false;
    const std::uint8_t code = reply.data[0];
    return code != 0x05 && code != 0x0B;
}

Error readReplyData(const Pdu& reply, Bytes& out) {
    if (reply.data.empty()) return Error::failure("modbus: response data is empty");
    std::size_t count = reply.data[0];
    // The count byte itself is not counted: a reply carrying two registers is 4 followed by four
    // bytes, so size is 5 - 1 = 4. On a mismatch `out` is left as it was.
    std::size_t size = reply.data.size() - 1;
    if (size != count)
        return Error::failure(fmt::format("modbus: response data size '{}' does not match count '{}'", size, count));
    out.assign(reply.data.begin() + 1, reply.data.end());
    return {};
}

Error checkWriteEcho(const Pdu& reply, std::uint16_t address, std::uint16_t second, Echo kind) {
    if (reply.data.empty()) return Error::failure("modbus: response data is empty");
    // Address and second field take two bytes each; both get16 calls below rely on exactly four
    // being there.
    if (reply.data.size() != 4) {
        return Error::failure(
            fmt::format("modbus: response data size '{}' does not match expected '{}'", reply.data.size(), 4));
    }
    std::uint16_t gotAddress = get16(reply.data, 0);
    if (gotAddress != address) {
        return Error::failure(
            fmt::format("modbus: response address '{}' does not match request '{}'", gotAddress, address));
    }
    std::uint16_t got = get16(reply.data, 2);
    if (got != second) {
        // `kind` only picks the word in the message; the comparison is the same for both kinds of
        // write.
        return Error::failure(fmt::format("modbus: response {} '{}' does not match request '{}'",
                                          kind == Echo::Value ? "value" : "quantity", got, second));
    }
    return {};
}

}  // namespace tarnel::modbus
