// Before a secured connect: what the server offers, what we choose and
// whether we trust it.
#include "protocols/opcua/client/connect_security.h"

#include <fmt/format.h>

#include "protocols/opcua/client/session_security.h"
#include "protocols/opcua/client/texts.h"

namespace tarnel::opcua {
namespace {

// Settles the security of a connection before its real channel is opened. checkSecuritySettings
// refuses impossible settings when the client is built, and plainConnect tells Connect whether
// discovery can be skipped. Otherwise prepareSecurity asks the server for its endpoints over a
// short-lived channel, picks one, has the certificate store check the server's certificate where
// one is needed, and gathers the credentials for the channel and the login.
bool isBad(StatusCode code) { return (code & 0x80000000u) != 0; }

// There is no session yet, so the header is filled by hand, without a token and with the fixed
// handle 1 for the channel's single request.
Error getEndpoints(const ChannelOptions& discovery, std::vector<msg::EndpointDescription>& out) {
    auto channel = SecureChannel::make(discovery);
    Error err = channel->open();
    if (!err) {
        msg::GetEndpointsRequest req;
        req.header.timestamp = msg::now();
        req.header.requestHandle = 1;
        req.header.timeoutHint = static_cast<std::uint32_t>(discovery.requestTimeout.count());
        req.endpointUrl = UaString{discovery.endpointUrl};
        std::vector<std::uint8_t> raw;
        err = channel->call(msg::GetEndpointsRequest::kName, msg::encodeBody(req), raw);
        msg::Answer<msg::GetEndpointsResponse> answer;
        if (!err) err = msg::decodeAnswer(raw, answer);
        if (!err) {
            StatusCode result = answer.fault ? answer.fault->header.serviceResult : answer.response.header.serviceResult;
            // As in callService, a fault with status 0 is reported as 0x80000000 so that it does
            // not read as a success.
            if (answer.fault || isBad(result)) err = text::serviceFailed("GetEndpoints", answer.fault && result == 0 ? 0x80000000u : result);
        }
        if (!err) out = std::move(answer.response.endpoints);
    }
    // Reached on success and on every failure, also when open() failed; err keeps the first error.
    channel->close();
    return err;
}

}  // namespace

bool plainConnect(const ClientSettings& settings) {
    // A user name alone makes the connect not plain, even with policy None: the login needs the
    // endpoint's token policies, which discovery brings.
    return settings.securityPolicy == "None" && settings.securityMode == SecurityMode::None &&
           settings.username.empty();
}

Error checkSecuritySettings(const ClientSettings& settings) {
    const security::SecurityPolicy* policy = security::findPolicyByShortName(settings.securityPolicy);
    if (policy == nullptr) return Error::failure(fmt::format("opcua: unknown security policy {}", settings.securityPolicy));
    bool modeNone = settings.securityMode == SecurityMode::None;
    // An enum can hold a number outside its named values, for instance one cast from
    // configuration, so the three modes are tested one by one.
    if (settings.securityMode != SecurityMode::None && settings.securityMode != SecurityMode::Sign &&
        settings.securityMode != SecurityMode::SignAndEncrypt) {
        return text::unsupportedSecurityMode(static_cast<std::uint32_t>(settings.securityMode));
    }
    // Both must be None or neither: policy None with Sign is refused, and so is Basic256Sha256
    // with mode None.
    if (policy->isNone() != modeNone) {
        return Error::failure(fmt::format("opcua: security policy {} does not go with security mode {}",
                                          settings.securityPolicy,
                                          steps::modeName(static_cast<std::uint32_t>(settings.securityMode))));
    }
    if (settings.username.empty() && !settings.password.empty()) {
        return Error::failure("opcua: a password needs a user name");
    }
    // prepareSecurity uses settings.pki without a null test and relies on this check having run in
    // NewClient.
    if (!plainConnect(settings) && !settings.pki) {
        return Error::failure("opcua: security and user logins need a certificate store");
    }
    return {};
}

// Everything is gathered in a local setup and moved to out at the end, so a failure leaves out as
// it was.
Error prepareSecurity(const ClientSettings& settings, const ChannelOptions& discovery, SecuritySetup& out) {
    const security::SecurityPolicy* policy = security::findPolicyByShortName(settings.securityPolicy);
    if (policy == nullptr) return Error::failure(fmt::format("opcua: unknown security policy {}", settings.securityPolicy));
    SecuritySetup setup;
    std::vector<msg::EndpointDescription> endpoints;
    if (Error err = getEndpoints(discovery, endpoints)) return err;
    const bool user = !settings.username.empty();
    // The endpoint must fit the policy, the mode and the kind of user together, so a server that
    // offers the policy but not this login fails here, before the real channel is opened.
    if (Error err = steps::chooseEndpoint(endpoints, *policy, settings.securityMode,
                                          user ? msg::kTokenUserName : msg::kTokenAnonymous, setup.endpoint)) {
        return err;
    }
    const security::SecurityPolicy* passwordPolicy = nullptr;
    if (user) {
        if (Error err = steps::passwordPolicy(setup.endpoint, passwordPolicy)) return err;
    }
    // The server's certificate is needed for a secured channel or for a password policy. With
    // neither, serverCertificate stays empty and the store is not asked.
    if (!policy->isNone() || passwordPolicy != nullptr) {
        if (Error err = leafCertificate(steps::bytesOf(setup.endpoint.serverCertificate), setup.serverCertificate)) {
            return err;
        }
        // The leaf is checked together with the application URI the endpoint claims; a null URI is
        // passed as an empty string.
        if (Error err = settings.pki->checkServerCertificate(setup.serverCertificate,
                                                             setup.endpoint.server.applicationUri.value.value_or(""))) {
            return err;
        }
    }
    // For policy None the credentials stay null, and connectSteps takes that as the sign to leave
    // out certificates and signatures.
    if (!policy->isNone()) {
        auto credentials = std::make_shared<ChannelCredentials>();
        credentials->policy = policy;
        credentials->mode = settings.securityMode;
        if (Error err = settings.pki->ownCertificate(credentials->own)) return err;
        credentials->serverCertificate = setup.serverCertificate;
        // Comes last, once policy, mode and both certificates are in place.
        if (Error err = credentials->complete()) return err;
        setup.credentials = std::move(credentials);
    }
    out = std::move(setup);
    return {};
}

}  // namespace tarnel::opcua
