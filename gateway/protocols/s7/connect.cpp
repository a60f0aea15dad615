// Connect, the reconnect texts and the closing of the S7 driver's link.
#include <fmt/format.h>

#include "protocols/s7/s7.h"

namespace tarnel::s7 {

// The new client is built aside and takes the member's place only once it has connected, so a
// failed attempt leaves the old client, if there was one, where it was.
Error S7Driver::connectLink() {
    ClientSettings s;
    s.address = dialAddress();
    s.rack = Rack;
    s.slot = Slot;
    s.timeout = requestTimeout(Timeout);
    s.idleTimeout = idleTimeout(Timeout);
    auto fresh = std::make_unique<S7Client>(std::move(s));
    if (Error err = fresh->Connect()) return err.wrap("S7 TCP connection failed");
    client = std::move(fresh);
    return {};
}

LinkedDriver::Texts S7Driver::texts() const {
    return Texts{fmt::format("[S7 Driver] Connection lost to {}. Attempting to reconnect...", IP),
                 fmt::format("[S7 Driver] Reconnected successfully to {}", IP), "reconnection failed"};
}

std::chrono::nanoseconds S7Driver::callWait() const { return requestTimeout(Timeout); }

// Before the first successful connect there is no client, and closing does nothing.
void S7Driver::closeLink() {
    if (client) client->Close();
}

}  // namespace tarnel::s7
