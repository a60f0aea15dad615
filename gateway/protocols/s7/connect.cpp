// Connect, the reconnect texts and the closing of the S7 driver's link.
#include <fmt/format.h>

#include "protocols/s7/s7.h"

namespace tarnel::s7 {

Error S7Driver::connectLink() {
    HandlerSettings s;
    s.address = dialAddress();
    s.rack = Rack;
    s.slot = Slot;
    s.timeout = requestTimeout(Timeout);
    s.idleTimeout = idleTimeout(Timeout);
    handler = std::make_shared<TcpClientHandler>(std::move(s));
    if (Error err = handler->Connect()) return err.wrap("S7 TCP connection failed");
    client = NewClient(handler);
    return {};
}

LinkedDriver::Texts S7Driver::texts() const {
    return Texts{fmt::format("[S7 Driver] Connection lost to {}. Attempting to reconnect...", IP),
                 fmt::format("[S7 Driver] Reconnected successfully to {}", IP), "reconnection failed"};
}

std::chrono::nanoseconds S7Driver::callWait() const { return requestTimeout(Timeout); }

void S7Driver::closeLink() {
    if (handler) handler->Close();
}

}  // namespace tarnel::s7
