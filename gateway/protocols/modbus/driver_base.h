// What the Modbus TCP and RTU drivers share: the lock, the link state, the
// reconnect on the next call, and the drop-reconnect-retry rule. The two
// drivers supply Connect, the closing of their handler and their texts.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "protocols/driver.h"
#include "protocols/modbus/client/client.h"
#include "protocols/modbus/execute.h"

namespace tarnel::modbus {

class ModbusDriverBase : public Driver {
public:
    ReadResult Read(const std::string& address) final;
    Error Write(const std::string& address, const Value& value) final;
    Error Close() final;

    // For tests and the connectors' callers: whether the link is up.
    bool isConnected();

protected:
    struct Texts {
        std::string lostLine;         // logged before a reconnect
        std::string reconnectedLine;  // logged after a successful one
        const char* reconnectFailed;  // prefix of the reconnect error
    };

    // Expects mu held (or the driver not yet shared).
    Error ensureConnected();
    virtual Texts texts() const = 0;
    virtual void closeHandler() = 0;

    template <class Outcome, class Run>
    Outcome withRetry(Run run);

    std::mutex mu;
    std::shared_ptr<ModbusClient> client;  // replaced only by a successful Connect
    bool connected = false;
};

}  // namespace tarnel::modbus
