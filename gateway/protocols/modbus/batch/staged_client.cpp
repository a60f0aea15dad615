/*
 * Supplies the pieces that let single-item code serve merged requests: replaying a shared outcome,
 * cutting one item's data out of a shared reply, and recording a write instead of sending it. For
 * a capture, each write method builds a PlainWrite and passes it to one recording step, which
 * keeps the first and flags the item if another follows. None of these functions contacts a
 * device.
 */
#include "protocols/modbus/batch/staged_client.h"

#include "protocols/modbus/client/pdu.h"

namespace tarnel::modbus::batch {

// Leaves the data out, since the merged reply covers more than the item asking. `merged_` is a
// reference, so the merged result must outlive this client.
ClientResult ReplayClient::outcome() const {
    ClientResult r;
    r.err = merged_.err;
    r.sent = merged_.sent;
    r.mayHaveActed = merged_.mayHaveActed;
    r.exception = merged_.exception;
    return r;
}

// `address` must not lie before `start`, as the unsigned differences below would wrap. For bits
// the returned view points into `scratch` and holds only until that is next filled.
std::span<const std::uint8_t> partOf(const Bytes& data, std::uint16_t start, bool bits, std::uint16_t address,
                                     std::uint16_t quantity, Bytes& scratch) {
    // A short merged reply gives the item what there is; its own decoding
    // then fails it as a short reply, never a value from elsewhere.
    if (!bits) {
        // Two bytes per register: start 100, address 110 and quantity 2 give bytes 20 to 24. If
        // the reply ends at 22, the item gets one register.
        const std::size_t from = 2 * (std::size_t{address} - start);
        const std::size_t to = std::min(data.size(), from + 2 * std::size_t{quantity});
        // Also keeps subspan from being called with an offset past the end of the data.
        if (from >= to) return {};
        return std::span<const std::uint8_t>(data).subspan(from, to - from);
    }
    const std::size_t offset = std::size_t{address} - start;
    const std::size_t have = data.size() * 8;
    // Start 100, address 103 and quantity 10 give offset 3; a reply of 2 bytes has 16 bits, so all
    // 10 are there. Bit 8 of the reply then lands in bit 5 of `scratch`.
    const std::size_t n = offset >= have ? 0 : std::min<std::size_t>(quantity, have - offset);
    scratch.assign((n + 7) / 8, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = offset + k;
        if ((data[at / 8] >> (at % 8)) & 1) scratch[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
    }
    return scratch;
}

ClientResult CaptureClient::cannotMerge() {
    // A write recorded earlier stays in `write`, so a filled `write` alone does not mean the item
    // can merge.
    mergeable = false;
    return ClientResult::refused(Error::failure("not sent: this write does not merge"));
}

ClientResult CaptureClient::record(PlainWrite w, std::size_t max) {
    // A refused quantity returns before `write` and `mergeable` are touched.
    if (Error err = checkQuantity(w.quantity, max)) return ClientResult::refused(std::move(err));
    if (write) return cannotMerge();
    write = std::move(w);
    // An empty result reads as success, so the single form's code carries on as if the write had
    // gone out.
    return {};
}

ClientResult CaptureClient::WriteSingleCoil(std::uint16_t address, std::uint16_t value) {
    // 0xFF00 is the Modbus value for switching a coil on; the record keeps 1 or 0 instead.
    return record(PlainWrite{5, address, 1, {static_cast<std::uint8_t>(value == 0xFF00 ? 1 : 0)}}, 1);
}

ClientResult CaptureClient::WriteSingleRegister(std::uint16_t address, std::uint16_t value) {
    // High byte first, as registers travel: 0x1234 is stored as 0x12, 0x34 and can be appended to
    // a longer run unchanged.
    return record(PlainWrite{6, address, 1, {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}},
                  1);
}

ClientResult CaptureClient::WriteMultipleCoils(std::uint16_t address, std::size_t quantity,
                                               std::span<const std::uint8_t> packed) {
    // The bytes are copied because the record outlives the caller's buffer.
    return record(PlainWrite{15, address, quantity, Bytes(packed.begin(), packed.end())}, limit::kWriteCoils);
}

ClientResult CaptureClient::WriteMultipleRegisters(std::uint16_t address, std::size_t quantity,
                                                   std::span<const std::uint8_t> registers) {
    return record(PlainWrite{16, address, quantity, Bytes(registers.begin(), registers.end())},
                  limit::kWriteRegisters);
}

}  // namespace tarnel::modbus::batch
