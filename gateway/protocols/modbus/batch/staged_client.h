// Clients that stand in for the device while a batch item is turned into
// its request or its result by the single form's own code, so each item of
// a merged request reads, writes and fails with exactly the single form's
// values and texts.
#pragma once

#include <optional>

#include "protocols/modbus/batch/plan.h"
#include "protocols/modbus/client/client.h"

namespace tarnel::modbus::batch {

// Answers every request with the outcome of a merged request that already
// happened, without its data: an item of a failed merged read or write gets
// the single form's text for that failure, an item of a merged write that
// succeeded succeeds. (The values of a merged read that succeeded are
// decoded from partOf its data.)
class ReplayClient final : public ModbusClient {
public:
    explicit ReplayClient(const ClientResult& merged) : merged_(merged) {}

    ClientResult ReadCoils(std::uint16_t, std::uint16_t) override { return outcome(); }
    ClientResult ReadDiscreteInputs(std::uint16_t, std::uint16_t) override { return outcome(); }
    ClientResult ReadHoldingRegisters(std::uint16_t, std::uint16_t) override { return outcome(); }
    ClientResult ReadInputRegisters(std::uint16_t, std::uint16_t) override { return outcome(); }
    ClientResult WriteSingleCoil(std::uint16_t, std::uint16_t) override { return outcome(); }
    ClientResult WriteSingleRegister(std::uint16_t, std::uint16_t) override { return outcome(); }
    ClientResult WriteMultipleCoils(std::uint16_t, std::size_t, std::span<const std::uint8_t>) override {
        return outcome();
    }
    ClientResult WriteMultipleRegisters(std::uint16_t, std::size_t, std::span<const std::uint8_t>) override {
        return outcome();
    }

private:
    ClientResult outcome() const;

    const ClientResult& merged_;
};

// The part of a merged read's reply data that answers the read of
// `quantity` registers or bits from `address`, for a merged read from
// `start`: a view into `data` for registers, bits packed afresh from bit 0
// into `scratch`. A short reply gives what there is.
std::span<const std::uint8_t> partOf(const Bytes& data, std::uint16_t start, bool bits, std::uint16_t address,
                                     std::uint16_t quantity, Bytes& scratch);

// Sends nothing: records the one plain write the single form makes, and
// refuses quantities out of range as the real client does. A read (the
// read-modify-write of a bit) or a second write marks the item as one that
// cannot merge.
class CaptureClient final : public ModbusClient {
public:
    std::optional<PlainWrite> write;
    bool mergeable = true;

    ClientResult ReadCoils(std::uint16_t, std::uint16_t) override { return cannotMerge(); }
    ClientResult ReadDiscreteInputs(std::uint16_t, std::uint16_t) override { return cannotMerge(); }
    ClientResult ReadHoldingRegisters(std::uint16_t, std::uint16_t) override { return cannotMerge(); }
    ClientResult ReadInputRegisters(std::uint16_t, std::uint16_t) override { return cannotMerge(); }
    ClientResult WriteSingleCoil(std::uint16_t address, std::uint16_t value) override;
    ClientResult WriteSingleRegister(std::uint16_t address, std::uint16_t value) override;
    ClientResult WriteMultipleCoils(std::uint16_t address, std::size_t quantity,
                                    std::span<const std::uint8_t> packed) override;
    ClientResult WriteMultipleRegisters(std::uint16_t address, std::size_t quantity,
                                        std::span<const std::uint8_t> registers) override;

private:
    ClientResult cannotMerge();
    ClientResult record(PlainWrite w, std::size_t max);
};

// Passes every request to `inner` and remembers whether the last one failed
// on the link: sent, and no reply or a lost or malformed one rather than an
// answer or a refusal.
class WatchedClient final : public ModbusClient {
public:
    explicit WatchedClient(ModbusClient* inner) : inner_(inner) {}
    bool linkFailed = false;

    ClientResult ReadCoils(std::uint16_t a, std::uint16_t q) override { return watch(inner_->ReadCoils(a, q)); }
    ClientResult ReadDiscreteInputs(std::uint16_t a, std::uint16_t q) override {
        return watch(inner_->ReadDiscreteInputs(a, q));
    }
    ClientResult ReadHoldingRegisters(std::uint16_t a, std::uint16_t q) override {
        return watch(inner_->ReadHoldingRegisters(a, q));
    }
    ClientResult ReadInputRegisters(std::uint16_t a, std::uint16_t q) override {
        return watch(inner_->ReadInputRegisters(a, q));
    }
    ClientResult WriteSingleCoil(std::uint16_t a, std::uint16_t v) override { return watch(inner_->WriteSingleCoil(a, v)); }
    ClientResult WriteSingleRegister(std::uint16_t a, std::uint16_t v) override {
        return watch(inner_->WriteSingleRegister(a, v));
    }
    ClientResult WriteMultipleCoils(std::uint16_t a, std::size_t q, std::span<const std::uint8_t> p) override {
        return watch(inner_->WriteMultipleCoils(a, q, p));
    }
    ClientResult WriteMultipleRegisters(std::uint16_t a, std::size_t q, std::span<const std::uint8_t> p) override {
        return watch(inner_->WriteMultipleRegisters(a, q, p));
    }

private:
    ClientResult watch(ClientResult r) {
        linkFailed = r.err && r.sent && r.exception == 0;
        return r;
    }
    ModbusClient* inner_;
};

}  // namespace tarnel::modbus::batch
