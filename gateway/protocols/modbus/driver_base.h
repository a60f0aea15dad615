// What the Modbus TCP and RTU drivers share beyond every linked driver's
// lock and reconnect: the parse-then-connect order and the
// drop-reconnect-retry rule. The two drivers supply Connect, the closing of
// their framing and their texts.
#pragma once

#include <memory>
#include <string>

#include "core/linked_driver.h"
#include "protocols/modbus/client/client.h"
#include "protocols/modbus/execute.h"

namespace tarnel::modbus {

class ModbusDriverBase : public LinkedDriver {
public:
    ReadResult Read(const std::string& address) final;
    Error Write(const std::string& address, const Value& value) final;

protected:
    bool linkUsable() const final { return client != nullptr; }

    // The right to use a line that other drivers share, held for one call.
    // `owner` keeps the line alive for as long as `lock` holds it.
    struct LineTurn {
        std::shared_ptr<void> owner;
        std::unique_lock<BoundedMutex> lock;
    };
    // Waits until `until` at most for the other drivers' calls on a shared
    // line; fails as busy past it. Drivers with a line of their own have
    // nothing to wait for.
    virtual Error takeLineTurn(LineTurn&, const CallDeadline&) { return {}; }

    template <class Outcome, class Run>
    Outcome withRetry(Run run);

    std::shared_ptr<ModbusClient> client;  // replaced only by a successful Connect
};

}  // namespace tarnel::modbus
