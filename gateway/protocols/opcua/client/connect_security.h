// The steps of a connect that come before the secure channel when the
// settings ask for more than policy None and an anonymous user: our
// certificate, GetEndpoints over a channel of policy None, the choice of
// endpoint, and the trust in the server's certificate.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "protocols/opcua/client/channel.h"
#include "protocols/opcua/client/client.h"
#include "protocols/opcua/client/messages.h"
#include "util/error.h"

namespace tarnel::opcua {

struct SecuritySetup {
    // Null for policy None.
    std::shared_ptr<const ChannelCredentials> credentials;
    msg::EndpointDescription endpoint;             // the chosen one
    std::vector<std::uint8_t> serverCertificate;   // its leaf, trusted; empty when not needed
};

// Whether the settings ask for policy None and an anonymous user: then none
// of this runs and the connect goes as it always has.
bool plainConnect(const ClientSettings& settings);

// Checks the policy, mode and user settings; NewClient refuses what fails.
Error checkSecuritySettings(const ClientSettings& settings);

// Everything the secured connect needs, with `discovery` the options of the
// unsecured channel that asks for the endpoints.
Error prepareSecurity(const ClientSettings& settings, const ChannelOptions& discovery, SecuritySetup& out);

}  // namespace tarnel::opcua
