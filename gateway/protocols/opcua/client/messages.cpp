// The client's side of the service messages' binary encoding: requests
// out, responses in, and the type ids, error texts and small parts that
// go with them.
#include "protocols/opcua/client/messages.h"

#include <chrono>
#include <string_view>

#include "protocols/opcua/client/message_fields.h"
#include "protocols/opcua/encoding/builtin_codec.h"

namespace tarnel::opcua::msg {

using fields::arr;
using fields::get;
using fields::put;

// The built-in codecs and the message codecs in one overload set.
using opcua::decode;
using opcua::encode;

// The argument order here is the wire order. The binary encoding carries no field names, so two
// swapped arguments of like type would still compile and give a body that the server misreads.
void encode(Writer& w, const RequestHeader& m) {
    put(w, m.authenticationToken, m.timestamp, m.requestHandle, m.returnDiagnostics, m.auditEntryId, m.timeoutHint,
        m.additionalHeader);
}

// The array gets a named local first because get() takes its fields by non-const reference, to
// which the temporary returned by arr() cannot bind. The local only refers to m.stringTable, so
// the elements land in the message itself.
Error decode(Reader& r, ResponseHeader& m) {
    auto strings = arr(m.stringTable);
    return get(r, m.timestamp, m.requestHandle, m.serviceResult, m.serviceDiagnostics, strings, m.additionalHeader);
}

// Writes the fields only; encodeBody() puts the type id in front of them.
void encode(Writer& w, const OpenSecureChannelRequest& m) {
    put(w, m.header, m.clientProtocolVersion, m.requestType, m.securityMode, m.clientNonce, m.requestedLifetime);
}

Error decode(Reader& r, ChannelSecurityToken& m) {
    return get(r, m.channelId, m.tokenId, m.createdAt, m.revisedLifetime);
}

Error decode(Reader& r, OpenSecureChannelResponse& m) {
    return get(r, m.header, m.serverProtocolVersion, m.securityToken, m.serverNonce);
}

void encode(Writer& w, const CloseSecureChannelRequest& m) { put(w, m.header); }

// This structure goes both ways: out as the client's own description in CreateSession, and in as
// the server of an endpoint. The encoder and the decoder must therefore list the same fields in
// the same order. Since put() takes const references, arr() can be passed inline here.
void encode(Writer& w, const ApplicationDescription& m) {
    put(w, m.applicationUri, m.productUri, m.applicationName, m.applicationType, m.gatewayServerUri,
        m.discoveryProfileUri, arr(m.discoveryUrls));
}
Error decode(Reader& r, ApplicationDescription& m) {
    auto urls = arr(m.discoveryUrls);
    return get(r, m.applicationUri, m.productUri, m.applicationName, m.applicationType, m.gatewayServerUri,
               m.discoveryProfileUri, urls);
}

Error decode(Reader& r, UserTokenPolicy& m) {
    return get(r, m.policyId, m.tokenType, m.issuedTokenType, m.issuerEndpointUrl, m.securityPolicyUri);
}

// The server and each token policy go through their own decode overloads above, and a failure in
// one of them ends this decode as well.
Error decode(Reader& r, EndpointDescription& m) {
    auto tokens = arr(m.userIdentityTokens);
    return get(r, m.endpointUrl, m.server, m.serverCertificate, m.securityMode, m.securityPolicyUri, tokens,
               m.transportProfileUri, m.securityLevel);
}

// Sent in ActivateSession and received in the CreateSession response, hence both directions.
void encode(Writer& w, const SignedSoftwareCertificate& m) { put(w, m.certificateData, m.signature); }
Error decode(Reader& r, SignedSoftwareCertificate& m) { return get(r, m.certificateData, m.signature); }

void encode(Writer& w, const SignatureData& m) { put(w, m.algorithm, m.signature); }
Error decode(Reader& r, SignatureData& m) { return get(r, m.algorithm, m.signature); }

// The type of each struct member picks its encode overload, so changing a member's type, such as
// the double of requestedSessionTimeout, changes the bytes sent.
void encode(Writer& w, const CreateSessionRequest& m) {
    put(w, m.header, m.clientDescription, m.serverUri, m.endpointUrl, m.sessionName, m.clientNonce,
        m.clientCertificate, m.requestedSessionTimeout, m.maxResponseMessageSize);
}

// The arrays are passed to get() at their place on the wire, between serverCertificate and
// serverSignature, although their locals are made beforehand.
Error decode(Reader& r, CreateSessionResponse& m) {
    auto endpoints = arr(m.serverEndpoints);
    auto certificates = arr(m.serverSoftwareCertificates);
    return get(r, m.header, m.sessionId, m.authenticationToken, m.revisedSessionTimeout, m.serverNonce,
               m.serverCertificate, endpoints, certificates, m.serverSignature, m.maxRequestMessageSize);
}

void encode(Writer& w, const AnonymousIdentityToken& m) { put(w, m.policyId); }

void encode(Writer& w, const UserNameIdentityToken& m) {
    put(w, m.policyId, m.userName, m.password, m.encryptionAlgorithm);
}

void encode(Writer& w, const GetEndpointsRequest& m) {
    put(w, m.header, m.endpointUrl, arr(m.localeIds), arr(m.profileUris));
}

Error decode(Reader& r, GetEndpointsResponse& m) {
    auto endpoints = arr(m.endpoints);
    return get(r, m.header, endpoints);
}

// userIdentityToken is an ExtensionObject whose body is already encoded by the time it gets here,
// so this function needs no knowledge of the kind of token.
void encode(Writer& w, const ActivateSessionRequest& m) {
    put(w, m.header, m.clientSignature, arr(m.clientSoftwareCertificates), arr(m.localeIds), m.userIdentityToken,
        m.userTokenSignature);
}

Error decode(Reader& r, ActivateSessionResponse& m) {
    auto results = arr(m.results);
    auto diagnostics = arr(m.diagnosticInfos);
    return get(r, m.header, m.serverNonce, results, diagnostics);
}

void encode(Writer& w, const CloseSessionRequest& m) { put(w, m.header, m.deleteSubscriptions); }

Error decode(Reader& r, CloseSessionResponse& m) { return get(r, m.header); }

void encode(Writer& w, const ReadValueId& m) { put(w, m.nodeId, m.attributeId, m.indexRange, m.dataEncoding); }

void encode(Writer& w, const ReadRequest& m) { put(w, m.header, m.maxAge, m.timestampsToReturn, arr(m.nodesToRead)); }

Error decode(Reader& r, ReadResponse& m) {
    auto results = arr(m.results);
    auto diagnostics = arr(m.diagnosticInfos);
    return get(r, m.header, results, diagnostics);
}

void encode(Writer& w, const WriteValue& m) { put(w, m.nodeId, m.attributeId, m.indexRange, m.value); }

void encode(Writer& w, const WriteRequest& m) { put(w, m.header, arr(m.nodesToWrite)); }

Error decode(Reader& r, WriteResponse& m) {
    auto results = arr(m.results);
    auto diagnostics = arr(m.diagnosticInfos);
    return get(r, m.header, results, diagnostics);
}

// The layout equals that of CloseSessionResponse; only the type id read beforehand tells the two
// apart.
Error decode(Reader& r, ServiceFault& m) { return get(r, m.header); }

void encode(Writer& w, const ViewDescription& m) { put(w, m.viewId, m.timestamp, m.viewVersion); }

void encode(Writer& w, const BrowseDescription& m) {
    put(w, m.nodeId, m.browseDirection, m.referenceTypeId, m.includeSubtypes, m.nodeClassMask, m.resultMask);
}

void encode(Writer& w, const BrowseRequest& m) {
    put(w, m.header, m.view, m.requestedMaxReferencesPerNode, arr(m.nodesToBrowse));
}

void encode(Writer& w, const BrowseNextRequest& m) {
    put(w, m.header, m.releaseContinuationPoints, arr(m.continuationPoints));
}

Error decode(Reader& r, ReferenceDescription& m) {
    return get(r, m.referenceTypeId, m.isForward, m.nodeId, m.browseName, m.displayName, m.nodeClass,
               m.typeDefinition);
}

Error decode(Reader& r, BrowseResult& m) {
    auto references = arr(m.references);
    return get(r, m.statusCode, m.continuationPoint, references);
}

Error decode(Reader& r, BrowseResponse& m) {
    auto results = arr(m.results);
    auto diagnostics = arr(m.diagnosticInfos);
    return get(r, m.header, results, diagnostics);
}

// The layout equals that of BrowseResponse, so a first batch of references and a later one can be
// handled alike.
Error decode(Reader& r, BrowseNextResponse& m) {
    auto results = arr(m.results);
    auto diagnostics = arr(m.diagnosticInfos);
    return get(r, m.header, results, diagnostics);
}

void encodeTypeId(Writer& w, std::uint32_t typeId) { opcua::encode(w, NodeId::numericId(typeId)); }

// Writes typeId only after the node id has passed both checks, so on failure the caller's value
// stays as it was.
Error decodeTypeId(Reader& r, std::uint32_t& typeId) {
    NodeId id;
    if (Error e = opcua::decode(r, id)) return e;
    // An id in another namespace can carry the same number and mean something else, so the number
    // alone must not choose a decoder.
    if (id.kind != NodeId::Kind::Numeric || id.ns != 0) {
        return Error::failure("opcua: message type id is not a numeric id in namespace 0");
    }
    typeId = id.numeric;
    return {};
}

Error malformed(const std::string& what, const Error& reason) {
    std::string_view text = reason.text();
    constexpr std::string_view prefix = "opcua: ";
    // Drops the reason's own prefix so that it appears once. For "Read response" and the reason
    // "opcua: message type id is not a numeric id in namespace 0", the result is "opcua: malformed
    // Read response: message type id is not a numeric id in namespace 0".
    if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
    return Error::failure("opcua: malformed " + what + ": " + std::string(text));
}

// The type id goes into the ExtensionObject's typeId and not into its body, which is why the token
// is encoded directly and not through encodeBody().
ExtensionObject anonymousToken(const std::string& policyId) {
    ExtensionObject x;
    x.typeId = NodeId::numericId(AnonymousIdentityToken::kTypeId);
    x.encoding = 1;
    std::vector<std::uint8_t> body;
    Writer w(body);
    encode(w, AnonymousIdentityToken{UaString{policyId}});
    x.body.assign(body.begin(), body.end());
    return x;
}

// Built in the same way as the anonymous token. The fields are taken as they are, so the caller
// must already have encrypted the password and named the algorithm where the token policy asks for
// it.
ExtensionObject userNameToken(const UserNameIdentityToken& token) {
    ExtensionObject x;
    x.typeId = NodeId::numericId(UserNameIdentityToken::kTypeId);
    x.encoding = 1;
    std::vector<std::uint8_t> body;
    Writer w(body);
    encode(w, token);
    x.body.assign(body.begin(), body.end());
    return x;
}

DateTime now() {
    // 100-ns ticks between 1601-01-01 and 1970-01-01.
    constexpr std::int64_t kUnixEpoch = 116444736000000000LL;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds divided by 100 give ticks, and the offset moves the epoch. One second after
    // 1970-01-01 is 1000000000 ns, or 10000000 ticks, which gives 116444736010000000.
    return DateTime{kUnixEpoch + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100};
}

}  // namespace tarnel::opcua::msg
