// The Siemens S7 driver: one per controller address, port, rack and slot,
// reading and writing single values in data blocks over ISO-on-TCP.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/connector.h"
#include "core/linked_driver.h"
#include "protocols/s7/client/client.h"

namespace tarnel::s7 {

class S7Driver final : public LinkedDriver {
public:
    S7Driver(std::string ip, std::int64_t port, std::int64_t rack, std::int64_t slot, std::chrono::nanoseconds timeout);

    ReadResult Read(const std::string& address) override;
    Error Write(const std::string& address, const Value& value) override;
    // Many points in as few jobs as the PDU length allows (batch_plan.h),
    // the driver's lock taken for one job at a time (batch.cpp).
    std::vector<ReadResult> ReadMany(std::span<const std::string> addresses) override;
    std::vector<Error> WriteMany(std::span<const WriteItem> items) override;

    // The address text as the request gave it; it may carry a port of its own.
    const std::string IP;
    // The request's port (102 when it gave none); used when IP has no port.
    const std::int64_t Port;
    const std::int64_t Rack;
    const std::int64_t Slot;
    const std::chrono::nanoseconds Timeout;

    // host:port as the client dials it.
    std::string dialAddress() const;

private:
    Texts texts() const override;
    std::chrono::nanoseconds callWait() const override;
    std::string deviceName() const override { return dialAddress(); }
    Error connectLink() override;
    bool linkUsable() const override { return client != nullptr; }
    void closeLink() override;

    // The read-modify-write of one bit; expects mu held.
    Error writeBit(std::uint16_t db, std::uint32_t offset, int bit, bool on);
    // The same for a batch: the return value is the failure of an exchange
    // (the batch stops), `result` what the bit's write answers in any case.
    Error writeBatchBit(std::uint16_t db, std::uint32_t offset, int bit, bool on, Error& result);

    std::unique_ptr<S7Client> client;  // replaced by every successful Connect
};

// The request timeout: the given one, or 10 s when it is zero or negative.
std::chrono::nanoseconds requestTimeout(std::chrono::nanoseconds t);
// The idle time after which the client closes an unused link: twice the
// request timeout, at least 10 s.
std::chrono::nanoseconds idleTimeout(std::chrono::nanoseconds t);

// Builds the driver, logs the connecting line and connects it.
CreateResult NewS7Driver(const std::string& ip, std::int64_t port, std::int64_t rack, std::int64_t slot,
                         std::chrono::nanoseconds timeout);

// The /connect connector of "s7".
ConnectPlan s7Connector(const ConnectReq& req, std::chrono::nanoseconds timeout);
// The row of "s7": the connector, with the port and TSAP checks.
ConnectorRow s7Row();

// What the controller's TSAP can address: its low byte holds the rack in
// three bits and the slot in five. Empty for rack 0-7 and slot 0-31,
// otherwise the refusal ("rack out of range 0-7: 8"); /connect answers it
// with 400 before anything connects.
std::string rackSlotError(std::int64_t rack, std::int64_t slot);

}  // namespace tarnel::s7
