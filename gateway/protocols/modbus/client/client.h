// The request interface of our Modbus client: the eight operations the
// gateway uses. Read and write execution talk to this interface only; the
// framing and the transport behind it are the client's business.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

namespace tarnel::modbus {

using Bytes = std::vector<std::uint8_t>;

// The outcome of one operation. `sent` tells whether the request went to the
// device: false when the client refused it beforehand (a quantity out of
// range), true for everything that failed on the wire or in the reply.
struct ClientResult {
    Bytes data;  // reads: the data bytes after the byte count
    Error err;
    bool sent = true;
    // For failures: whether the device can have carried the request out.
    // False when the whole request never went out, or the device answered
    // with an exception that says it did not act; true when the request
    // went out and no such answer came (no reply in time, the reply lost,
    // malformed or not matching). A write that may have been carried out is
    // never sent again.
    bool mayHaveActed = false;
    // The code of an exception reply; 0 when the failure was none.
    std::uint8_t exception = 0;

    static ClientResult refused(Error e) { return {{}, std::move(e), false}; }
};

class ModbusClient {
public:
    virtual ~ModbusClient() = default;

    virtual ClientResult ReadCoils(std::uint16_t address, std::uint16_t quantity) = 0;               // 1
    virtual ClientResult ReadDiscreteInputs(std::uint16_t address, std::uint16_t quantity) = 0;      // 2
    virtual ClientResult ReadHoldingRegisters(std::uint16_t address, std::uint16_t quantity) = 0;    // 3
    virtual ClientResult ReadInputRegisters(std::uint16_t address, std::uint16_t quantity) = 0;      // 4
    virtual ClientResult WriteSingleCoil(std::uint16_t address, std::uint16_t value) = 0;            // 5
    virtual ClientResult WriteSingleRegister(std::uint16_t address, std::uint16_t value) = 0;        // 6
    // The multiple writes take the count as it is; the client refuses counts
    // outside its range before anything is sent.
    virtual ClientResult WriteMultipleCoils(std::uint16_t address, std::size_t quantity,
                                            std::span<const std::uint8_t> packed) = 0;              // 15
    virtual ClientResult WriteMultipleRegisters(std::uint16_t address, std::size_t quantity,
                                                std::span<const std::uint8_t> registers) = 0;       // 16
};

}  // namespace tarnel::modbus
