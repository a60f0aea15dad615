// The server's side of the service messages: responses encoded, requests
// decoded, each structure's fields in the standard's order.
#include "testkit/server_messages.h"

#include "protocols/opcua/client/message_fields.h"
#include "protocols/opcua/encoding/builtin_codec.h"

namespace tarnel::opcua::msg {

using fields::arr;
using fields::get;
using fields::put;
using opcua::decode;
using opcua::encode;

// put writes its arguments in the order given, so the argument list is the wire format. Swapping
// two fields of the same type would still compile and produce a wrong message. None of these
// encoders writes a type id, so a caller that needs one in front of the body has to write it
// first.
void encode(Writer& w, const ResponseHeader& m) {
    put(w, m.timestamp, m.requestHandle, m.serviceResult, m.serviceDiagnostics, arr(m.stringTable),
        m.additionalHeader);
}

void encode(Writer& w, const ChannelSecurityToken& m) { put(w, m.channelId, m.tokenId, m.createdAt, m.revisedLifetime); }

void encode(Writer& w, const OpenSecureChannelResponse& m) {
    put(w, m.header, m.serverProtocolVersion, m.securityToken, m.serverNonce);
}

// Used for the elements of userIdentityTokens in an endpoint description, which in turn is an
// element of serverEndpoints in CreateSessionResponse.
void encode(Writer& w, const UserTokenPolicy& m) {
    put(w, m.policyId, m.tokenType, m.issuedTokenType, m.issuerEndpointUrl, m.securityPolicyUri);
}

void encode(Writer& w, const EndpointDescription& m) {
    put(w, m.endpointUrl, m.server, m.serverCertificate, m.securityMode, m.securityPolicyUri,
        arr(m.userIdentityTokens), m.transportProfileUri, m.securityLevel);
}

void encode(Writer& w, const CreateSessionResponse& m) {
    put(w, m.header, m.sessionId, m.authenticationToken, m.revisedSessionTimeout, m.serverNonce,
        m.serverCertificate, arr(m.serverEndpoints), arr(m.serverSoftwareCertificates), m.serverSignature,
        m.maxRequestMessageSize);
}

void encode(Writer& w, const ActivateSessionResponse& m) {
    // arr marks a vector to be written as an OPC UA array, its length ahead of its elements.
    put(w, m.header, m.serverNonce, arr(m.results), arr(m.diagnosticInfos));
}

void encode(Writer& w, const CloseSessionResponse& m) { put(w, m.header); }

void encode(Writer& w, const ReadResponse& m) { put(w, m.header, arr(m.results), arr(m.diagnosticInfos)); }

void encode(Writer& w, const WriteResponse& m) { put(w, m.header, arr(m.results), arr(m.diagnosticInfos)); }

// A fault has no fields of its own; the reason travels as serviceResult in the header.
void encode(Writer& w, const ServiceFault& m) { put(w, m.header); }

// The mirror of the encoders: get fills the fields in the order listed, and its Error is passed on
// unchanged. The requests below begin with this header.
Error decode(Reader& r, RequestHeader& m) {
    return get(r, m.authenticationToken, m.timestamp, m.requestHandle, m.returnDiagnostics, m.auditEntryId,
               m.timeoutHint, m.additionalHeader);
}

Error decode(Reader& r, OpenSecureChannelRequest& m) {
    return get(r, m.header, m.clientProtocolVersion, m.requestType, m.securityMode, m.clientNonce,
               m.requestedLifetime);
}

Error decode(Reader& r, CloseSecureChannelRequest& m) { return get(r, m.header); }

Error decode(Reader& r, CreateSessionRequest& m) {
    return get(r, m.header, m.clientDescription, m.serverUri, m.endpointUrl, m.sessionName, m.clientNonce,
               m.clientCertificate, m.requestedSessionTimeout, m.maxResponseMessageSize);
}

Error decode(Reader& r, AnonymousIdentityToken& m) { return get(r, m.policyId); }

Error decode(Reader& r, ActivateSessionRequest& m) {
    // Nothing is copied back after get, so the decoded elements must reach m through these
    // wrappers. They refer to m's vectors and are not separate results.
    auto certificates = arr(m.clientSoftwareCertificates);
    auto locales = arr(m.localeIds);
    return get(r, m.header, m.clientSignature, certificates, locales, m.userIdentityToken, m.userTokenSignature);
}

Error decode(Reader& r, CloseSessionRequest& m) { return get(r, m.header, m.deleteSubscriptions); }

// Shares its first three fields with WriteValue below; only the last differs, a data encoding here
// and the value to write there.
Error decode(Reader& r, ReadValueId& m) { return get(r, m.nodeId, m.attributeId, m.indexRange, m.dataEncoding); }

Error decode(Reader& r, ReadRequest& m) {
    auto nodes = arr(m.nodesToRead);
    // maxAge and timestampsToReturn stand between the header and the array, while a WriteRequest
    // goes from the header straight to its nodes.
    return get(r, m.header, m.maxAge, m.timestampsToReturn, nodes);
}

Error decode(Reader& r, WriteValue& m) { return get(r, m.nodeId, m.attributeId, m.indexRange, m.value); }

Error decode(Reader& r, WriteRequest& m) {
    auto nodes = arr(m.nodesToWrite);
    return get(r, m.header, nodes);
}

}  // namespace tarnel::opcua::msg
