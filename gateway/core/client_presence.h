// Whether the HTTP client that asked for the call running on this thread
// still waits for its answer. The connection thread installs a check for
// the length of one request; drivers ask just before they send anything to
// a device, so a request whose client has gone never reaches the device.
#pragma once

#include <string_view>

#include "transport/function_ref.h"

namespace tarnel {

// The failure of a call whose client left before anything was sent. Its
// answer has nobody to go to; the text is for logs and tests.
inline constexpr std::string_view kClientGoneText = "client closed its connection; nothing was sent";

// Installs `stillWaiting` for the calls on this thread until destroyed.
// Scopes nest; the innermost one is asked.
class ClientPresenceScope {
public:
    explicit ClientPresenceScope(transport::FunctionRef<bool()> stillWaiting);
    ~ClientPresenceScope();
    ClientPresenceScope(const ClientPresenceScope&) = delete;
    ClientPresenceScope& operator=(const ClientPresenceScope&) = delete;

    bool stillWaiting() const { return check_(); }

private:
    transport::FunctionRef<bool()> check_;
    ClientPresenceScope* outer_;
};

// True unless a scope is installed on this thread and its check says the
// client has gone. Cheap enough to ask before every exchange.
bool clientStillWaiting();

}  // namespace tarnel
