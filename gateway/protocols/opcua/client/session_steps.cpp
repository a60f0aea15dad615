/*
 * Builds the request bodies for opening a session and for the keep-alive, and takes results from
 * the answers. The namespace read and the keep-alive share one helper that reads a single node.
 * The policy id picked from the server's endpoints is what the activation request takes for its
 * anonymous token. A counter shared by the whole process numbers the session names; apart from it
 * the functions keep no state between calls.
 */
#include "protocols/opcua/client/session_steps.h"

#include <atomic>

#include <fmt/format.h>

#include "protocols/opcua/client/chunks.h"
#include "protocols/opcua/client/texts.h"
#include "protocols/opcua/encoding/node_ids.h"

namespace tarnel::opcua::steps {
namespace {

// The top bit marks a bad code. An uncertain one such as 0x40000000 has it clear and so passes as
// usable.
bool isBad(StatusCode code) { return (code & 0x80000000u) != 0; }

msg::ReadRequest readValue(std::uint32_t node) {
    msg::ReadRequest req;
    // A maximum age of 0 asks the server for a fresh value instead of a cached one, which the
    // keep-alive needs.
    req.maxAge = 0;
    req.timestampsToReturn = 3;  // Neither
    msg::ReadValueId v;
    v.nodeId = NodeId::numericId(node);
    v.attributeId = 13;
    req.nodesToRead.push_back(v);
    return req;
}

}  // namespace

msg::CreateSessionRequest createSession(const std::string& endpointUrl, double sessionTimeoutMs, std::string nonce) {
    // Atomic, so clients connecting on different threads still get different numbers; the first
    // name ends in "session 1".
    static std::atomic<unsigned> sessions{0};
    msg::CreateSessionRequest req;
    req.clientDescription.applicationUri = UaString{kApplicationUri};
    req.clientDescription.productUri = UaString{kApplicationUri};
    req.clientDescription.applicationName = LocalizedText{std::nullopt, std::string(kApplicationName)};
    req.clientDescription.applicationType = msg::kApplicationClient;
    req.endpointUrl = UaString{endpointUrl};
    req.sessionName = UaString{fmt::format("{} session {}", kApplicationName, ++sessions)};
    req.clientNonce = ByteString{std::move(nonce)};
    req.requestedSessionTimeout = sessionTimeoutMs;
    req.maxResponseMessageSize = 0;
    return req;
}

std::string anonymousPolicyId(const std::vector<msg::EndpointDescription>& endpoints) {
    for (const auto& e : endpoints) {
        // The URI is optional, so an endpoint that sends none compares unequal and is skipped.
        if (e.securityMode != 1 || e.securityPolicyUri.value != std::optional<std::string>(kSecurityPolicyNone)) {
            continue;
        }
        for (const auto& t : e.userIdentityTokens) {
            // A token policy with a null id yields the empty string here, not the default below.
            if (t.tokenType == msg::kTokenAnonymous) return t.policyId.value.value_or("");
        }
    }
    return kDefaultAnonymousPolicy;
}

msg::ActivateSessionRequest activateSession(const std::string& policyId) {
    msg::ActivateSessionRequest req;
    req.localeIds.push_back(UaString{kLocale});
    req.userIdentityToken = msg::anonymousToken(policyId);
    return req;
}

msg::ReadRequest namespaceRead() { return readValue(ids::Server_NamespaceArray); }

Error namespacesFrom(const msg::ReadResponse& response, std::vector<std::string>& out) {
    if (response.results.empty()) return Error::failure("opcua: the server returned no namespace array");
    const DataValue& v = response.results.front();
    // An absent status counts as good, as the encoding omits it in that case.
    if (v.status && isBad(*v.status)) {
        return Error::failure(fmt::format("opcua: reading the namespace array failed: {}", text::status(*v.status)));
    }
    if (!v.value || v.value->type != BuiltinType::String || !v.value->isArray) {
        return Error::failure("opcua: the server's namespace array is not a list of strings");
    }
    std::vector<std::string> list;
    for (const auto& s : v.value->values) {
        const auto* text = std::get_if<UaString>(&s);
        // Null entries become empty strings instead of being skipped, since a namespace's index is
        // its position: in ["a", null, "b"], "b" must stay at 2.
        list.push_back(text ? text->value.value_or("") : std::string());
    }
    out = std::move(list);
    return {};
}

msg::ReadRequest keepAliveRead() { return readValue(ids::Server_ServerStatus_State); }

Error checkKeepAlive(std::span<const std::uint8_t> body) {
    msg::Answer<msg::ReadResponse> answer;
    if (Error err = msg::decodeAnswer(body, answer)) return err;
    // A fault carries its code in its own header. It fails the check whatever that code is, while
    // a normal response fails only on a bad one.
    StatusCode result = answer.fault ? answer.fault->header.serviceResult : answer.response.header.serviceResult;
    if (answer.fault || isBad(result)) return text::serviceFailed("keep-alive Read", result);
    return {};
}

}  // namespace tarnel::opcua::steps
