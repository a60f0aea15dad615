// The requests of Connect's session steps and of the keep-alive, and what
// is taken from their responses: pure functions, the headers filled in by
// the caller.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "protocols/opcua/client/messages.h"
#include "util/error.h"

namespace tarnel::opcua::steps {

inline constexpr const char* kApplicationUri = "urn:tarnel:gateway";
inline constexpr const char* kApplicationName = "tarnel gateway";
inline constexpr const char* kLocale = "en-us";
inline constexpr const char* kDefaultAnonymousPolicy = "Anonymous";

// CreateSession for `endpointUrl` with the requested timeout and our nonce.
msg::CreateSessionRequest createSession(const std::string& endpointUrl, double sessionTimeoutMs, std::string nonce);

// The policy id of the anonymous token: from the first endpoint with mode
// None and policy None that offers an anonymous user-token policy, else
// "Anonymous".
std::string anonymousPolicyId(const std::vector<msg::EndpointDescription>& endpoints);

// ActivateSession with the anonymous identity token and our locale.
msg::ActivateSessionRequest activateSession(const std::string& policyId);

// The Read of the namespace array, and the list taken from its answer.
msg::ReadRequest namespaceRead();
Error namespacesFrom(const msg::ReadResponse& response, std::vector<std::string>& out);

// The keep-alive: a Read of the server state, and the check of its answer
// (a fault or a bad service result fails).
msg::ReadRequest keepAliveRead();
Error checkKeepAlive(std::span<const std::uint8_t> body);

}  // namespace tarnel::opcua::steps
