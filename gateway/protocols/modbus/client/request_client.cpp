// The request client's eight operations: the request PDUs, the quantity
// refusals, and the checks of each reply that came back over the framing.
#include "protocols/modbus/client/request_client.h"

namespace tarnel::modbus {

ClientResult RequestClient::read(std::uint8_t function, std::uint16_t address, std::uint16_t quantity,
                                 std::size_t max) {
    // A refused quantity returns with `sent` false and never reaches the framing. Errors from here
    // on keep the default `sent` true, even if the link failed before the request was written.
    if (Error err = checkQuantity(quantity, max)) return ClientResult::refused(std::move(err));
    Pdu request = readRequest(function, address, quantity);
    Pdu reply;
    ClientResult r = exchange(request, reply);
    if (!r.err) r.err = readReplyData(reply, r.data);
    return r;
}

ClientResult RequestClient::write(const Pdu& request, std::uint16_t address, std::uint16_t second, Echo kind) {
    Pdu reply;
    ClientResult r = exchange(request, reply);
    // A wrong echo leaves mayHaveActed true, as exchange set it: the request went out and the
    // reply does not show what the device did, so the write must not be repeated.
    if (!r.err) r.err = checkWriteEcho(reply, address, second, kind);
    return r;
}

ClientResult RequestClient::exchange(const Pdu& request, Pdu& reply) {
    ClientResult r;
    bool written = false;
    r.err = framing_->Send(request, reply, written);
    // Until the reply says otherwise, a request that went out may have been
    // carried out.
    r.mayHaveActed = written;
    // The framing failed: mayHaveActed is false if the request never went out completely, true if
    // only the reply was lost or bad.
    if (r.err) return r;
    // Also the way out for a matching function code. mayHaveActed stays true there, so that a
    // later failure in the data or echo check inherits it.
    if (!(r.err = checkFunction(request, reply))) return r;
    // `exception` stays 0 for another function code or an exception without a code, which keeps
    // WriteMany from taking such a failure for a refused merged write.
    if (reply.function == (request.function | fc::kExceptionBit) && !reply.data.empty()) r.exception = reply.data[0];
    // Code 2 clears the flag, so the write may be sent again; code 11 leaves it set, because the
    // request may have been passed on.
    if (refusedByException(request, reply)) r.mayHaveActed = false;
    return r;
}

ClientResult RequestClient::ReadCoils(std::uint16_t address, std::uint16_t quantity) {
    return read(fc::kReadCoils, address, quantity, limit::kReadBits);
}

ClientResult RequestClient::ReadDiscreteInputs(std::uint16_t address, std::uint16_t quantity) {
    return read(fc::kReadDiscreteInputs, address, quantity, limit::kReadBits);
}

ClientResult RequestClient::ReadHoldingRegisters(std::uint16_t address, std::uint16_t quantity) {
    return read(fc::kReadHoldingRegisters, address, quantity, limit::kReadRegisters);
}

ClientResult RequestClient::ReadInputRegisters(std::uint16_t address, std::uint16_t quantity) {
    return read(fc::kReadInputRegisters, address, quantity, limit::kReadRegisters);
}

ClientResult RequestClient::WriteSingleCoil(std::uint16_t address, std::uint16_t value) {
    // The value serves twice, as the field sent and as the echo expected back, so it has to be in
    // its wire form already.
    return write(writeSingleRequest(fc::kWriteSingleCoil, address, value), address, value, Echo::Value);
}

ClientResult RequestClient::WriteSingleRegister(std::uint16_t address, std::uint16_t value) {
    return write(writeSingleRequest(fc::kWriteSingleRegister, address, value), address, value, Echo::Value);
}

ClientResult RequestClient::WriteMultipleCoils(std::uint16_t address, std::size_t quantity,
                                               std::span<const std::uint8_t> packed) {
    // The range is checked at full width before the cast below: 65537 would narrow to 1 and pass
    // as a valid quantity.
    if (Error err = checkQuantity(quantity, limit::kWriteCoils)) return ClientResult::refused(std::move(err));
    auto q = static_cast<std::uint16_t>(quantity);
    return write(writeMultipleRequest(fc::kWriteMultipleCoils, address, q, packed), address, q, Echo::Quantity);
}

ClientResult RequestClient::WriteMultipleRegisters(std::uint16_t address, std::size_t quantity,
                                                   std::span<const std::uint8_t> registers) {
    if (Error err = checkQuantity(quantity, limit::kWriteRegisters)) return ClientResult::refused(std::move(err));
    auto q = static_cast<std::uint16_t>(quantity);
    // The reply echoes address and quantity, not the registers, so success here says nothing about
    // the values themselves.
    return write(writeMultipleRequest(fc::kWriteMultipleRegisters, address, q, registers), address, q,
                 Echo::Quantity);
}

}  // namespace tarnel::modbus
