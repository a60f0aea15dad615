// The service messages the client sends and receives, field by field in
// the standard's order, with the client's side of their binary encoding:
// encoders for what it sends (requests and the structures in them) and
// decoders for what it receives (responses and theirs). A message body is
// the numeric node id of the structure's binary encoding followed by its
// fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocols/opcua/encoding/binary.h"
#include "protocols/opcua/encoding/node_ids.h"
#include "protocols/opcua/encoding/types.h"
#include "util/error.h"

namespace tarnel::opcua::msg {

// Stands first in each request below. The member order mirrors the encoder's, but the wire order
// is set by the encoder alone, so a new member is not sent until it is added there.
struct RequestHeader {
    // Identifies the session to the server: the authenticationToken from CreateSessionResponse,
    // and a null node id before a session exists.
    NodeId authenticationToken;
    DateTime timestamp;
    // Chosen by the client and returned by the server in the response header, so that an answer
    // can be matched to its request.
    std::uint32_t requestHandle = 0;
    // A bit mask of the diagnostics wanted; zero asks for none.
    std::uint32_t returnDiagnostics = 0;
    UaString auditEntryId;
    // In milliseconds. It is only a hint to the server, so the client still has to keep its own
    // timeout.
    std::uint32_t timeoutHint = 0;
    ExtensionObject additionalHeader;
    friend bool operator==(const RequestHeader&, const RequestHeader&) = default;
};

// Stands first in each response below. messageName() recognises a response by the serviceResult in
// this header, so renaming that member would make responses be called requests.
struct ResponseHeader {
    DateTime timestamp;
    std::uint32_t requestHandle = 0;
    // The outcome of the call as a whole. decodeAnswer() does not look at it, so a response that
    // decodes without error can still report a failed service, and the caller has to check.
    StatusCode serviceResult = 0;
    DiagnosticInfo serviceDiagnostics;
    // Diagnostics refer to their texts by index into this table.
    std::vector<UaString> stringTable;
    ExtensionObject additionalHeader;
    friend bool operator==(const ResponseHeader&, const ResponseHeader&) = default;
};

// SecurityTokenRequestType.
enum : std::uint32_t { kIssue = 0, kRenew = 1 };
// ApplicationType.
enum : std::uint32_t { kApplicationServer = 0, kApplicationClient = 1 };
// UserTokenType.
enum : std::uint32_t { kTokenAnonymous = 0, kTokenUserName = 1, kTokenCertificate = 2, kTokenIssued = 3 };

// Used both to open a channel and to renew its token; requestType says which.
struct OpenSecureChannelRequest {
    static constexpr std::uint32_t kTypeId = ids::OpenSecureChannelRequest_Encoding_DefaultBinary;
    static constexpr const char* kName = "OpenSecureChannel";
    RequestHeader header;
    std::uint32_t clientProtocolVersion = 0;
    std::uint32_t requestType = kIssue;
    std::uint32_t securityMode = 1;  // None
    // Under a policy other than None, both sides derive the channel's keys from this nonce and the
    // server's, so each issue or renewal needs a fresh one.
    ByteString clientNonce;
    // In milliseconds, and only a wish: the server's decision comes back as revisedLifetime.
    std::uint32_t requestedLifetime = 0;
    friend bool operator==(const OpenSecureChannelRequest&, const OpenSecureChannelRequest&) = default;
};

// What names a channel in later messages. A renewal keeps channelId and brings a new tokenId.
struct ChannelSecurityToken {
    std::uint32_t channelId = 0;
    std::uint32_t tokenId = 0;
    DateTime createdAt;
    // In milliseconds. The renewal has to be timed by this value and not by the lifetime that was
    // asked for.
    std::uint32_t revisedLifetime = 0;
    friend bool operator==(const ChannelSecurityToken&, const ChannelSecurityToken&) = default;
};

// Shares its kName with the request; messageName() adds the word that tells the two apart in error
// texts.
struct OpenSecureChannelResponse {
    static constexpr std::uint32_t kTypeId = ids::OpenSecureChannelResponse_Encoding_DefaultBinary;
    static constexpr const char* kName = "OpenSecureChannel";
    ResponseHeader header;
    std::uint32_t serverProtocolVersion = 0;
    ChannelSecurityToken securityToken;
    ByteString serverNonce;
    friend bool operator==(const OpenSecureChannelResponse&, const OpenSecureChannelResponse&) = default;
};

// Has no response type beside it, because the server answers by closing the connection and not
// with a message.
struct CloseSecureChannelRequest {
    static constexpr std::uint32_t kTypeId = ids::CloseSecureChannelRequest_Encoding_DefaultBinary;
    static constexpr const char* kName = "CloseSecureChannel";
    RequestHeader header;
    friend bool operator==(const CloseSecureChannelRequest&, const CloseSecureChannelRequest&) = default;
};

// Describes the client in CreateSessionRequest and the server in EndpointDescription.
struct ApplicationDescription {
    UaString applicationUri;
    UaString productUri;
    LocalizedText applicationName;
    // The default suits the description the client sends of itself; decoding a server's
    // description overwrites it.
    std::uint32_t applicationType = kApplicationClient;
    UaString gatewayServerUri;
    UaString discoveryProfileUri;
    std::vector<UaString> discoveryUrls;
    friend bool operator==(const ApplicationDescription&, const ApplicationDescription&) = default;
};

// One way of logging in that an endpoint offers.
struct UserTokenPolicy {
    // The server's own name for this policy. The identity token sent in ActivateSession has to
    // repeat it.
    UaString policyId;
    std::uint32_t tokenType = kTokenAnonymous;
    UaString issuedTokenType;
    UaString issuerEndpointUrl;
    // The policy for encrypting the user's secret. When it is null or empty, the endpoint's own
    // securityPolicyUri applies.
    UaString securityPolicyUri;
    friend bool operator==(const UserTokenPolicy&, const UserTokenPolicy&) = default;
};

// One combination of address, security mode and policy. A server usually lists several that share
// an endpointUrl, so the URL alone does not identify an entry.
struct EndpointDescription {
    UaString endpointUrl;
    ApplicationDescription server;
    // DER bytes, which may hold a chain with the server's own certificate first.
    ByteString serverCertificate;
    std::uint32_t securityMode = 1;
    UaString securityPolicyUri;
    std::vector<UserTokenPolicy> userIdentityTokens;
    UaString transportProfileUri;
    // The server's own ranking, where a higher number is better. It can be compared only between
    // endpoints of the same server.
    std::uint8_t securityLevel = 0;
    friend bool operator==(const EndpointDescription&, const EndpointDescription&) = default;
};

struct SignedSoftwareCertificate {
    ByteString certificateData;
    ByteString signature;
    friend bool operator==(const SignedSoftwareCertificate&, const SignedSoftwareCertificate&) = default;
};

// Both members stay null where nothing is signed, as on a channel of policy None.
struct SignatureData {
    UaString algorithm;
    ByteString signature;
    friend bool operator==(const SignatureData&, const SignatureData&) = default;
};

// Creates a session that cannot be used until ActivateSession has succeeded on it.
struct CreateSessionRequest {
    static constexpr std::uint32_t kTypeId = ids::CreateSessionRequest_Encoding_DefaultBinary;
    static constexpr const char* kName = "CreateSession";
    RequestHeader header;
    ApplicationDescription clientDescription;
    UaString serverUri;
    UaString endpointUrl;
    UaString sessionName;
    // The server signs the client's certificate together with this nonce, and the result comes
    // back as serverSignature.
    ByteString clientNonce;
    ByteString clientCertificate;
    // In milliseconds, as a double; the server may change it and returns its choice as
    // revisedSessionTimeout.
    double requestedSessionTimeout = 0;
    std::uint32_t maxResponseMessageSize = 0;
    friend bool operator==(const CreateSessionRequest&, const CreateSessionRequest&) = default;
};

struct CreateSessionResponse {
    static constexpr std::uint32_t kTypeId = ids::CreateSessionResponse_Encoding_DefaultBinary;
    static constexpr const char* kName = "CreateSession";
    ResponseHeader header;
    NodeId sessionId;
    // The secret handle that goes into the header of later requests. sessionId only names the
    // session and does not stand in for it.
    NodeId authenticationToken;
    double revisedSessionTimeout = 0;
    // Goes into the client's signature for ActivateSession, and into the encrypted password of a
    // user name token.
    ByteString serverNonce;
    ByteString serverCertificate;
    // Lets the client compare the endpoints given here with those it got from GetEndpoints over an
    // unsecured channel.
    std::vector<EndpointDescription> serverEndpoints;
    std::vector<SignedSoftwareCertificate> serverSoftwareCertificates;
    SignatureData serverSignature;
    std::uint32_t maxRequestMessageSize = 0;
    friend bool operator==(const CreateSessionResponse&, const CreateSessionResponse&) = default;
};

// Travels inside an ExtensionObject and not as a message of its own, so it has a type id but no
// header and no kName.
struct AnonymousIdentityToken {
    static constexpr std::uint32_t kTypeId = ids::AnonymousIdentityToken_Encoding_DefaultBinary;
    UaString policyId;
};

// The password is a ByteString: encrypted for the server (its length, the
// password and the server nonce under the token policy's algorithm), or the
// plain bytes when the algorithm is null.
struct UserNameIdentityToken {
    static constexpr std::uint32_t kTypeId = ids::UserNameIdentityToken_Encoding_DefaultBinary;
    // Has to be the policyId of a user name policy offered by the chosen endpoint.
    UaString policyId;
    UaString userName;
    ByteString password;
    UaString encryptionAlgorithm;
};

// Can be asked without a session, over a channel of policy None, which is what makes it usable
// before any certificate is known.
struct GetEndpointsRequest {
    static constexpr std::uint32_t kTypeId = ids::GetEndpointsRequest_Encoding_DefaultBinary;
    static constexpr const char* kName = "GetEndpoints";
    RequestHeader header;
    UaString endpointUrl;
    std::vector<UaString> localeIds;
    // Limits the answer to endpoints with these transport profiles; an empty list sets no limit.
    std::vector<UaString> profileUris;
    friend bool operator==(const GetEndpointsRequest&, const GetEndpointsRequest&) = default;
};

struct GetEndpointsResponse {
    static constexpr std::uint32_t kTypeId = ids::GetEndpointsResponse_Encoding_DefaultBinary;
    static constexpr const char* kName = "GetEndpoints";
    ResponseHeader header;
    std::vector<EndpointDescription> endpoints;
    friend bool operator==(const GetEndpointsResponse&, const GetEndpointsResponse&) = default;
};

// Binds a user to the session. It can be sent again on the same session to change the user.
struct ActivateSessionRequest {
    static constexpr std::uint32_t kTypeId = ids::ActivateSessionRequest_Encoding_DefaultBinary;
    static constexpr const char* kName = "ActivateSession";
    RequestHeader header;
    // Made over the server's certificate followed by its latest nonce, which proves that the
    // client holds its private key.
    SignatureData clientSignature;
    std::vector<SignedSoftwareCertificate> clientSoftwareCertificates;
    std::vector<UaString> localeIds;
    ExtensionObject userIdentityToken;
    // Needed only for tokens that prove possession of a key; it stays null for anonymous and user
    // name tokens.
    SignatureData userTokenSignature;
    friend bool operator==(const ActivateSessionRequest&, const ActivateSessionRequest&) = default;
};

struct ActivateSessionResponse {
    static constexpr std::uint32_t kTypeId = ids::ActivateSessionResponse_Encoding_DefaultBinary;
    static constexpr const char* kName = "ActivateSession";
    ResponseHeader header;
    // Replaces the nonce from CreateSession: a further ActivateSession has to sign this one.
    ByteString serverNonce;
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
    friend bool operator==(const ActivateSessionResponse&, const ActivateSessionResponse&) = default;
};

struct CloseSessionRequest {
    static constexpr std::uint32_t kTypeId = ids::CloseSessionRequest_Encoding_DefaultBinary;
    static constexpr const char* kName = "CloseSession";
    RequestHeader header;
    // With true, the server drops the session's subscriptions together with the session.
    bool deleteSubscriptions = true;
    friend bool operator==(const CloseSessionRequest&, const CloseSessionRequest&) = default;
};

struct CloseSessionResponse {
    static constexpr std::uint32_t kTypeId = ids::CloseSessionResponse_Encoding_DefaultBinary;
    static constexpr const char* kName = "CloseSession";
    ResponseHeader header;
    friend bool operator==(const CloseSessionResponse&, const CloseSessionResponse&) = default;
};

struct ReadValueId {
    NodeId nodeId;
    // The same default as in WriteValue, so a read and a write that both leave it alone address
    // the same attribute.
    std::uint32_t attributeId = 13;
    // Picks part of an array value; null means the whole value.
    UaString indexRange;
    QualifiedName dataEncoding;
    friend bool operator==(const ReadValueId&, const ReadValueId&) = default;
};

struct ReadRequest {
    static constexpr std::uint32_t kTypeId = ids::ReadRequest_Encoding_DefaultBinary;
    static constexpr const char* kName = "Read";
    RequestHeader header;
    // In milliseconds: how old a cached value may be. Zero asks the server for a fresh one.
    double maxAge = 0;
    std::uint32_t timestampsToReturn = 0;
    std::vector<ReadValueId> nodesToRead;
    friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};

// Entry i of results belongs to entry i of nodesToRead. The decoder does not know the request and
// cannot compare the counts, so the caller has to do so before indexing.
struct ReadResponse {
    static constexpr std::uint32_t kTypeId = ids::ReadResponse_Encoding_DefaultBinary;
    static constexpr const char* kName = "Read";
    ResponseHeader header;
    std::vector<DataValue> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
    friend bool operator==(const ReadResponse&, const ReadResponse&) = default;
};

// Carries a full DataValue, so a status or timestamp set in it is sent along with the value.
struct WriteValue {
    NodeId nodeId;
    std::uint32_t attributeId = 13;
    UaString indexRange;
    DataValue value;
    friend bool operator==(const WriteValue&, const WriteValue&) = default;
};

struct WriteRequest {
    static constexpr std::uint32_t kTypeId = ids::WriteRequest_Encoding_DefaultBinary;
    static constexpr const char* kName = "Write";
    RequestHeader header;
    std::vector<WriteValue> nodesToWrite;
    friend bool operator==(const WriteRequest&, const WriteRequest&) = default;
};

// Has a status for each entry of nodesToWrite, in the same order. One write can fail while the
// others and serviceResult are good.
struct WriteResponse {
    static constexpr std::uint32_t kTypeId = ids::WriteResponse_Encoding_DefaultBinary;
    static constexpr const char* kName = "Write";
    ResponseHeader header;
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
    friend bool operator==(const WriteResponse&, const WriteResponse&) = default;
};

// BrowseDirection and the BrowseResultMask bits.
enum : std::uint32_t { kBrowseForward = 0, kBrowseInverse = 1, kBrowseBoth = 2 };
// Six bits, 1 + 2 + 4 + 8 + 16 + 32 = 63, which ask for each optional field of
// ReferenceDescription. The target's nodeId comes back in any case.
inline constexpr std::uint32_t kBrowseResultAll = 0x3F;

// Left at its defaults, with a null viewId, it stands for the whole address space.
struct ViewDescription {
    NodeId viewId;
    DateTime timestamp;
    std::uint32_t viewVersion = 0;
    friend bool operator==(const ViewDescription&, const ViewDescription&) = default;
};

// One node to browse and the filter for its references.
struct BrowseDescription {
    NodeId nodeId;
    std::uint32_t browseDirection = kBrowseForward;
    NodeId referenceTypeId;
    // Applies to referenceTypeId: with true, references of types derived from it match too.
    bool includeSubtypes = true;
    std::uint32_t nodeClassMask = 0;  // 0: every class
    std::uint32_t resultMask = kBrowseResultAll;
    friend bool operator==(const BrowseDescription&, const BrowseDescription&) = default;
};

struct ReferenceDescription {
    NodeId referenceTypeId;
    bool isForward = true;
    // An expanded id because the target may lie on another server or give its namespace as a URI;
    // it has to be resolved before it can serve as a NodeId in a request.
    ExpandedNodeId nodeId;
    QualifiedName browseName;
    LocalizedText displayName;
    std::uint32_t nodeClass = 0;
    ExpandedNodeId typeDefinition;
    friend bool operator==(const ReferenceDescription&, const ReferenceDescription&) = default;
};

struct BrowseResult {
    StatusCode statusCode = 0;
    // Not empty when the server holds back more references. The caller passes it on in a
    // BrowseNextRequest until a result arrives without one.
    ByteString continuationPoint;
    std::vector<ReferenceDescription> references;
    friend bool operator==(const BrowseResult&, const BrowseResult&) = default;
};

struct BrowseRequest {
    static constexpr std::uint32_t kTypeId = ids::BrowseRequest_Encoding_DefaultBinary;
    static constexpr const char* kName = "Browse";
    RequestHeader header;
    ViewDescription view;
    // Zero sets no limit from the client's side, yet the server may still split the answer by its
    // own limit.
    std::uint32_t requestedMaxReferencesPerNode = 0;
    std::vector<BrowseDescription> nodesToBrowse;
    friend bool operator==(const BrowseRequest&, const BrowseRequest&) = default;
};

struct BrowseResponse {
    static constexpr std::uint32_t kTypeId = ids::BrowseResponse_Encoding_DefaultBinary;
    static constexpr const char* kName = "Browse";
    ResponseHeader header;
    std::vector<BrowseResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
    friend bool operator==(const BrowseResponse&, const BrowseResponse&) = default;
};

// Fetches the next batch for each continuation point, or gives the points up.
struct BrowseNextRequest {
    static constexpr std::uint32_t kTypeId = ids::BrowseNextRequest_Encoding_DefaultBinary;
    static constexpr const char* kName = "BrowseNext";
    RequestHeader header;
    // With true, the server frees the points and returns no references. Use it when a browse is
    // abandoned, since servers hold only a limited number of them.
    bool releaseContinuationPoints = false;
    std::vector<ByteString> continuationPoints;
    friend bool operator==(const BrowseNextRequest&, const BrowseNextRequest&) = default;
};

// Its results follow the order of continuationPoints, and each may carry a new point for the next
// round.
struct BrowseNextResponse {
    static constexpr std::uint32_t kTypeId = ids::BrowseNextResponse_Encoding_DefaultBinary;
    static constexpr const char* kName = "BrowseNext";
    ResponseHeader header;
    std::vector<BrowseResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
    friend bool operator==(const BrowseNextResponse&, const BrowseNextResponse&) = default;
};

// What a server sends in place of the expected response when the service as a whole fails; the
// reason is header.serviceResult.
struct ServiceFault {
    static constexpr std::uint32_t kTypeId = ids::ServiceFault_Encoding_DefaultBinary;
    static constexpr const char* kName = "ServiceFault";
    ResponseHeader header;
    friend bool operator==(const ServiceFault&, const ServiceFault&) = default;
};

// What the client sends.
void encode(Writer& w, const RequestHeader& m);
void encode(Writer& w, const OpenSecureChannelRequest& m);
void encode(Writer& w, const CloseSecureChannelRequest& m);
void encode(Writer& w, const ApplicationDescription& m);
void encode(Writer& w, const SignedSoftwareCertificate& m);
void encode(Writer& w, const SignatureData& m);
void encode(Writer& w, const CreateSessionRequest& m);
void encode(Writer& w, const AnonymousIdentityToken& m);
void encode(Writer& w, const UserNameIdentityToken& m);
void encode(Writer& w, const GetEndpointsRequest& m);
void encode(Writer& w, const ActivateSessionRequest& m);
void encode(Writer& w, const CloseSessionRequest& m);
void encode(Writer& w, const ReadValueId& m);
void encode(Writer& w, const ReadRequest& m);
void encode(Writer& w, const WriteValue& m);
void encode(Writer& w, const WriteRequest& m);
void encode(Writer& w, const ViewDescription& m);
void encode(Writer& w, const BrowseDescription& m);
void encode(Writer& w, const BrowseRequest& m);
void encode(Writer& w, const BrowseNextRequest& m);

// What the client receives.
Error decode(Reader& r, ResponseHeader& m);
Error decode(Reader& r, ChannelSecurityToken& m);
Error decode(Reader& r, OpenSecureChannelResponse& m);
Error decode(Reader& r, ApplicationDescription& m);
Error decode(Reader& r, UserTokenPolicy& m);
Error decode(Reader& r, EndpointDescription& m);
Error decode(Reader& r, SignedSoftwareCertificate& m);
Error decode(Reader& r, SignatureData& m);
Error decode(Reader& r, CreateSessionResponse& m);
Error decode(Reader& r, GetEndpointsResponse& m);
Error decode(Reader& r, ActivateSessionResponse& m);
Error decode(Reader& r, CloseSessionResponse& m);
Error decode(Reader& r, ReadResponse& m);
Error decode(Reader& r, WriteResponse& m);
Error decode(Reader& r, ServiceFault& m);
Error decode(Reader& r, ReferenceDescription& m);
Error decode(Reader& r, BrowseResult& m);
Error decode(Reader& r, BrowseResponse& m);
Error decode(Reader& r, BrowseNextResponse& m);

// The type id of a message body: a numeric node id in namespace 0.
void encodeTypeId(Writer& w, std::uint32_t typeId);
// Fails for a string, GUID or opaque id and for a namespace other than 0.
Error decodeTypeId(Reader& r, std::uint32_t& typeId);

// The body of message `m`: its type id, then its fields.
template <typename T>
std::vector<std::uint8_t> encodeBody(const T& m) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    // The id has to come first, as the receiver picks its decoder by it.
    encodeTypeId(w, T::kTypeId);
    encode(w, m);
    return out;
}

// "opcua: malformed <what>: <reason without its own opcua: prefix>".
Error malformed(const std::string& what, const Error& reason);
// "Read request", "Read response", "ServiceFault".
template <typename T>
std::string messageName() {
    std::string name = T::kName;
    // Only a ResponseHeader has serviceResult, so the check sorts requests from responses at
    // compile time. ReadRequest gives "Read request" and ReadResponse gives "Read response",
    // though both have the kName "Read".
    if constexpr (requires(T t) { t.header.serviceResult; }) {
        return name == "ServiceFault" ? name : name + " response";
    } else {
        return name + " request";
    }
}

// What came back for a request: the expected response, or a ServiceFault.
template <typename T>
struct Answer {
    T response;
    // Look at this first: when it is set, response was not filled from this message.
    std::optional<ServiceFault> fault;
};

// Reads a response body that is either a `T` or a ServiceFault.
template <typename T>
Error decodeAnswer(std::span<const std::uint8_t> body, Answer<T>& out) {
    // Reads straight from the caller's bytes, so they have to stay alive during the call.
    Reader r(body);
    std::uint32_t typeId = 0;
    if (Error e = decodeTypeId(r, typeId)) return malformed(messageName<T>(), e);
    // Tested before the expected type, since a fault may answer any request. It counts as a
    // successful decode: the function returns no error, and the caller learns of the failure
    // through out.fault.
    if (typeId == ServiceFault::kTypeId) {
        ServiceFault f;
        if (Error e = decode(r, f)) return malformed("ServiceFault", e);
        out.fault = std::move(f);
        return {};
    }
    // An unexpected id of 999 for a ReadResponse gives "opcua: expected a Read response, got a
    // message of type i=999".
    if (typeId != T::kTypeId) {
        return Error::failure("opcua: expected a " + messageName<T>() + ", got a message of type i=" +
                              std::to_string(typeId));
    }
    // Clears a fault left by an earlier call, so that a reused Answer does not report it for this
    // message.
    out.fault.reset();
    // get() stops at the first bad field, so after an error response may be partly filled and must
    // not be used.
    if (Error e = decode(r, out.response)) return malformed(messageName<T>(), e);
    return {};
}

// The anonymous identity token as ActivateSession carries it.
ExtensionObject anonymousToken(const std::string& policyId);
// A user name token as ActivateSession carries it.
ExtensionObject userNameToken(const UserNameIdentityToken& token);

// The current time as a DateTime.
DateTime now();

}  // namespace tarnel::opcua::msg
