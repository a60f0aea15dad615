// What the Modbus TCP and RTU drivers share beyond every linked driver's
// lock and reconnect: the parse-then-connect order and the
// drop-reconnect-retry rule. The two drivers supply Connect, the closing of
// their framing and their texts.
#pragma once

#include <memory>
#include <string>

#include "core/client_presence.h"
#include "core/linked_driver.h"
#include "protocols/modbus/client/client.h"
#include "protocols/modbus/execute.h"

namespace tarnel::modbus {

class ModbusDriverBase : public LinkedDriver {
public:
    ReadResult Read(const std::string& address) final;
    Error Write(const std::string& address, const Value& value) final;
    // Merged on the wire: see batch_plan.h for which points share a request.
    std::vector<ReadResult> ReadMany(std::span<const std::string> addresses) final;
    std::vector<Error> WriteMany(std::span<const WriteItem> items) final;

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

    // One attempt; on a failure that involved the device or the link, drop
    // the link, reconnect and try once more, unless it is a write the device
    // may have carried out already, or the client has left. Failures found
    // before anything was sent are answered at once and leave the link alone.
    template <class Outcome, class Run>
    Outcome withRetry(Run run) {
        Outcome first = run();
        if (!errorOf(first) || !first.deviceFault) return first;
        connected = false;
        if (!mayResend(first) || !clientStillWaiting()) return first;  // the next call reconnects
        if (ensureConnected()) return first;  // the reconnect error stays unreported
        Outcome second = run();
        if (errorOf(second) && second.deviceFault) connected = false;
        return second;
    }

    // One exchange of a batch: takes the driver's lock, the link and the
    // line's turn as a single call does, runs `exchange` and lets go. An
    // error means `exchange` did not run: the device was busy past the
    // timeout, the client left, or the link could not be made.
    // `askClient` as for lockForCall.
    Error batchTurn(transport::FunctionRef<void()> exchange, bool askClient = true);

    std::shared_ptr<ModbusClient> client;  // replaced only by a successful Connect
};

}  // namespace tarnel::modbus
