// Connect, the check-and-reconnect step and Close of the OPC UA driver.
#include "core/linked_driver.h"
#include "protocols/opcua/opcua.h"
#include "util/log.h"

namespace tarnel::opcua {

Error OpcUaDriver::Connect() {
    std::lock_guard lock(mu);
    return connectLocked();
}

Error OpcUaDriver::connectLocked() {
    log::printf("Connecting to OPC UA Server at {}", URL);
    ClientSettings settings;
    settings.url = URL;
    settings.securityMode = SecurityMode::None;
    settings.requestTimeout = requestLimit_;
    std::unique_ptr<Client> fresh;
    if (Error err = factory_(settings, fresh)) {
        connected = false;
        return err.wrap("OPC UA client initialization failed");
    }
    if (Error err = fresh->Connect()) {
        // The new client is dropped; `client` keeps what it held.
        connected = false;
        return err.wrap("OPC UA connection failed");
    }
    client = std::move(fresh);
    types_.clear();
    connected = true;
    return {};
}

Error OpcUaDriver::ensureConnected(std::shared_ptr<Client>& out) {
    std::unique_lock<BoundedMutex> lock;
    if (Error err = lockWithin(mu, lock, std::chrono::steady_clock::now() + requestLimit_, [this] { return URL; })) return err;
    if (connected && client && client->State() == ConnState::Connected) {
        out = client;
        return {};
    }
    log::printf("[OPC UA Driver] Session lost to {}. Reconnecting...", URL);
    if (client) (void)client->Close();
    if (Error err = connectLocked()) return err.wrap("OPC UA reconnection failed");
    ++reconnects;
    log::printf("[OPC UA Driver] Reconnected successfully to {}", URL);
    out = client;
    return {};
}

void OpcUaDriver::markLost(const std::shared_ptr<Client>& used) {
    std::lock_guard lock(mu);
    // A call that started on an earlier client must not mark a newer one.
    if (client == used) connected = false;
}

Error OpcUaDriver::Close() {
    std::lock_guard lock(mu);
    if (client) (void)client->Close();
    connected = false;
    return {};
}

}  // namespace tarnel::opcua
