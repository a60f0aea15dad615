// The request client: the eight operations over a Framing, with the
// quantity ranges, the function and exception checks and the echo checks.
#pragma once

#include <memory>

#include "protocols/modbus/client/client.h"
#include "protocols/modbus/client/framing.h"
#include "protocols/modbus/client/pdu.h"

namespace tarnel::modbus {

class RequestClient final : public ModbusClient {
public:
    explicit RequestClient(std::shared_ptr<Framing> framing) : framing_(std::move(framing)) {}

    ClientResult ReadCoils(std::uint16_t address, std::uint16_t quantity) override;
    ClientResult ReadDiscreteInputs(std::uint16_t address, std::uint16_t quantity) override;
    ClientResult ReadHoldingRegisters(std::uint16_t address, std::uint16_t quantity) override;
    ClientResult ReadInputRegisters(std::uint16_t address, std::uint16_t quantity) override;
    ClientResult WriteSingleCoil(std::uint16_t address, std::uint16_t value) override;
    ClientResult WriteSingleRegister(std::uint16_t address, std::uint16_t value) override;
    ClientResult WriteMultipleCoils(std::uint16_t address, std::size_t quantity,
                                    std::span<const std::uint8_t> packed) override;
    ClientResult WriteMultipleRegisters(std::uint16_t address, std::size_t quantity,
                                        std::span<const std::uint8_t> registers) override;

private:
    ClientResult read(std::uint8_t function, std::uint16_t address, std::uint16_t quantity, std::size_t max);
    ClientResult write(const Pdu& request, std::uint16_t address, std::uint16_t second, Echo kind);
    // Sends `request`, checks the reply's function; the result's err and
    // mayHaveActed are set, data is left to the caller.
    ClientResult exchange(const Pdu& request, Pdu& reply);

    std::shared_ptr<Framing> framing_;
};

}  // namespace tarnel::modbus
