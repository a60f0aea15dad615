// The server's side of the service messages our OPC UA client exchanges,
// for the scripted test servers and the fuzz targets: encoders of the
// responses (and the structures in them) and decoders of the requests,
// field by field as the client's own codecs in messages.h, and a body
// decoder that insists on one message type.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocols/opcua/client/messages.h"

namespace tarnel::opcua::msg {

// What a server sends.
void encode(Writer& w, const ResponseHeader& m);
void encode(Writer& w, const ChannelSecurityToken& m);
void encode(Writer& w, const OpenSecureChannelResponse& m);
void encode(Writer& w, const UserTokenPolicy& m);
void encode(Writer& w, const EndpointDescription& m);
void encode(Writer& w, const CreateSessionResponse& m);
void encode(Writer& w, const ActivateSessionResponse& m);
void encode(Writer& w, const CloseSessionResponse& m);
void encode(Writer& w, const ReadResponse& m);
void encode(Writer& w, const WriteResponse& m);
void encode(Writer& w, const ServiceFault& m);

// What a server receives.
Error decode(Reader& r, RequestHeader& m);
Error decode(Reader& r, OpenSecureChannelRequest& m);
Error decode(Reader& r, CloseSecureChannelRequest& m);
Error decode(Reader& r, CreateSessionRequest& m);
Error decode(Reader& r, AnonymousIdentityToken& m);
Error decode(Reader& r, ActivateSessionRequest& m);
Error decode(Reader& r, CloseSessionRequest& m);
Error decode(Reader& r, ReadValueId& m);
Error decode(Reader& r, ReadRequest& m);
Error decode(Reader& r, WriteValue& m);
Error decode(Reader& r, WriteRequest& m);

// Decodes a body that must be a `T`.
template <typename T>
Error decodeBody(std::span<const std::uint8_t> body, T& out) {
    Reader r(body);
    std::uint32_t typeId = 0;
    if (Error e = decodeTypeId(r, typeId)) return malformed(messageName<T>(), e);
    if (typeId != T::kTypeId) {
        return Error::failure("opcua: expected a " + messageName<T>() + ", got a message of type i=" +
                              std::to_string(typeId));
    }
    if (Error e = decode(r, out)) return malformed(messageName<T>(), e);
    return {};
}

}  // namespace tarnel::opcua::msg
