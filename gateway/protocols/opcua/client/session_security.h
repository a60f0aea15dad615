// What a session needs beyond policy None and anonymous users: choosing the
// server's endpoint for the asked policy, mode and identity, the signatures
// CreateSession and ActivateSession exchange, and the user name token with
// its password encrypted for the server. Pure functions over the messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocols/opcua/client/chunk_security.h"
#include "protocols/opcua/client/messages.h"
#include "protocols/opcua/client/security/secret_bytes.h"
#include "protocols/opcua/client/security/security_policy.h"
#include "protocols/opcua/client/security_mode.h"
#include "util/error.h"

namespace tarnel::opcua::steps {

// "Sign", "SignAndEncrypt", "None".
std::string modeName(std::uint32_t mode);

// The endpoint offering `policy` in `mode` with a user token policy of
// `tokenType`. None offered fails with a text listing what the server
// offers:
//   opcua: the server offers no endpoint for Basic256Sha256/SignAndEncrypt
//   with a user name; it offers None/None (Anonymous, UserName),
//   Basic256Sha256/Sign (UserName)
Error chooseEndpoint(const std::vector<msg::EndpointDescription>& endpoints, const security::SecurityPolicy& policy,
                     SecurityMode mode, std::uint32_t tokenType, msg::EndpointDescription& out);

// The user token policy of `tokenType` in the endpoint (the first one).
const msg::UserTokenPolicy* tokenPolicy(const msg::EndpointDescription& endpoint, std::uint32_t tokenType);

// The session's signatures: ours over the server's certificate and nonce
// (ActivateSession), the server's over our certificate and nonce
// (CreateSession). Both with the policy's asymmetric signature.
Error clientSignature(const ChannelCredentials& credentials, std::span<const std::uint8_t> serverCertificate,
                      std::span<const std::uint8_t> serverNonce, msg::SignatureData& out);
Error checkServerSignature(const ChannelCredentials& credentials, const msg::SignatureData& signature,
                           std::span<const std::uint8_t> clientNonce);

// What ActivateSession needs to build a user name token.
struct UserNameLogin {
    std::string userName;
    security::SecretString password;
    const msg::EndpointDescription* endpoint = nullptr;  // the chosen endpoint
    SecurityMode channelMode = SecurityMode::None;
    // The server's certificate (leaf DER) that the password is encrypted
    // for; must be trusted before it is used.
    std::vector<std::uint8_t> serverCertificate;
};

// The user name token: the password encrypted as the token policy (or,
// without one, the endpoint's policy) asks, with the server nonce of
// CreateSession. A password the server would get in the clear over a
// channel that is not encrypted is refused.
Error userNameToken(const UserNameLogin& login, std::span<const std::uint8_t> serverNonce, ExtensionObject& out);

// The security policy the user name token's password is encrypted with:
// nullptr for policy None (the password goes as it is).
Error passwordPolicy(const msg::EndpointDescription& endpoint, const security::SecurityPolicy*& out);

std::span<const std::uint8_t> bytesOf(const ByteString& s);

}  // namespace tarnel::opcua::steps
