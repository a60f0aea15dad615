// The OPC UA driver's link: connecting its client, the reconnect texts, the
// session for one call and the closing of the client.
#include <fmt/format.h>

#include "protocols/opcua/opcua.h"
#include "util/log.h"

namespace tarnel::opcua {

Error OpcUaDriver::connectLink() {
    log::printf("Connecting to OPC UA Server at {}", URL);
    ClientSettings settings;
    settings.url = URL;
    settings.securityPolicy = security_.policy;
    settings.securityMode = security_.mode;
    settings.username = security_.username;
    settings.password = security_.password;
    settings.pki = security_.pki;
    settings.requestTimeout = requestLimit_;
    std::unique_ptr<Client> fresh;
    if (Error err = factory_(settings, fresh)) return err.wrap("OPC UA client initialization failed");
    // On failure the new client is dropped; `client_` keeps what it held.
    if (Error err = fresh->Connect()) return err.wrap("OPC UA connection failed");
    client_ = std::move(fresh);
    types_.clear();
    limits_.reset();
    browseLimits_.reset();
    return {};
}

bool OpcUaDriver::linkUsable() const { return client_ && client_->State() == ConnState::Connected; }

LinkedDriver::Texts OpcUaDriver::texts() const {
    return Texts{fmt::format("[OPC UA Driver] Session lost to {}. Reconnecting...", URL),
                 fmt::format("[OPC UA Driver] Reconnected successfully to {}", URL), "OPC UA reconnection failed"};
}

Error OpcUaDriver::session(std::shared_ptr<Client>& out) {
    return ensureConnectedWithin(CallDeadline::from(requestLimit_), [&] { out = client_; });
}

void OpcUaDriver::markLost(const std::shared_ptr<Client>& used) {
    std::lock_guard lock(mu);
    // A call that started on an earlier client must not mark a newer one.
    if (client_ == used) connected = false;
}

void OpcUaDriver::closeLink() {
    if (client_) (void)client_->Close();
}

}  // namespace tarnel::opcua
