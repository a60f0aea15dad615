// A scripted Modbus client for the executor tests: records each request and
// answers from a queue of prepared results.
#pragma once

#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocols/modbus/address.h"
#include "protocols/modbus/client/client.h"
#include "protocols/modbus/client/pdu.h"

namespace tarnel::modbus::testing {

// Records Modbus requests and plays back prepared answers, so that a test can check what was asked
// without a connection. Each override builds a Call from its function code, address, quantity or
// value and payload, and hands it to take, which checks the quantity, appends the call to calls
// and pops the front of replies. Replies must therefore be queued in the order in which the
// requests will come.
struct Call {
    std::uint8_t function;
    std::uint16_t address;
    std::size_t quantityOrValue;
    Bytes payload;
    friend bool operator==(const Call&, const Call&) = default;
    friend void PrintTo(const Call& c, std::ostream* os) {
        *os << "fc " << int(c.function) << " at " << c.address << " q/v " << c.quantityOrValue << " [";
        // std::dec undoes the hex mode, which would otherwise stick to the stream and print the
        // next call's address in hex.
        for (auto b : c.payload) *os << ' ' << std::hex << int(b) << std::dec;
        *os << " ]";
    }
};

class FakeClient final : public ModbusClient {
public:
    std::vector<Call> calls;
    std::deque<ClientResult> replies;  // empty: success with no data

    ClientResult ReadCoils(std::uint16_t a, std::uint16_t q) override { return take({1, a, q, {}}, q, limit::kReadBits); }
    ClientResult ReadDiscreteInputs(std::uint16_t a, std::uint16_t q) override { return take({2, a, q, {}}, q, limit::kReadBits); }
    ClientResult ReadHoldingRegisters(std::uint16_t a, std::uint16_t q) override { return take({3, a, q, {}}, q, limit::kReadRegisters); }
    ClientResult ReadInputRegisters(std::uint16_t a, std::uint16_t q) override { return take({4, a, q, {}}, q, limit::kReadRegisters); }
    // The value is not a quantity, so the check gets 1 against 1 and a value of 0 still passes.
    ClientResult WriteSingleCoil(std::uint16_t a, std::uint16_t v) override { return take({5, a, v, {}}, 1, 1); }
    ClientResult WriteSingleRegister(std::uint16_t a, std::uint16_t v) override { return take({6, a, v, {}}, 1, 1); }
    ClientResult WriteMultipleCoils(std::uint16_t a, std::size_t q, std::span<const std::uint8_t> p) override {
        return take({15, a, q, Bytes(p.begin(), p.end())}, q, limit::kWriteCoils);
    }
    ClientResult WriteMultipleRegisters(std::uint16_t a, std::size_t q, std::span<const std::uint8_t> p) override {
        return take({16, a, q, Bytes(p.begin(), p.end())}, q, limit::kWriteRegisters);
    }

private:
    // Like the real client, quantities out of range are refused unsent.
    ClientResult take(Call c, std::size_t quantity, std::size_t max) {
        // A refused request returns before the push, so it leaves no entry in calls and uses up no
        // reply.
        if (Error e = checkQuantity(quantity, max)) return ClientResult::refused(e);
        calls.push_back(std::move(c));
        if (replies.empty()) return {};
        ClientResult r = std::move(replies.front());
        replies.pop_front();
        return r;
    }
};

inline ClientResult data(Bytes b) { return ClientResult{std::move(b), {}, true}; }
inline ClientResult failed(const char* text) { return ClientResult{{}, Error::failure(text), true}; }

// The record of an address the test knows to be valid.
inline ParsedAddress parse(const std::string& s) {
    ParsedAddress pa;
    Error err = ParseAddress(s, pa);
    // EXPECT does not stop the test: a bad address is reported and pa is returned all the same.
    EXPECT_FALSE(err) << s;
    return pa;
}

}  // namespace tarnel::modbus::testing
