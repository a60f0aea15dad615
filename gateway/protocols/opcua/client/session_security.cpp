// Endpoint choice, session signatures and user name tokens.
#include "protocols/opcua/client/session_security.h"

#include <fmt/format.h>

#include "protocols/opcua/client/security/asymmetric_crypto.h"
#include "protocols/opcua/encoding/binary.h"

namespace tarnel::opcua::steps {
namespace {

// Gives chooseEndpoint words for its error text. The type is a raw number from the server, so the
// default covers values outside the known ones.
const char* tokenName(std::uint32_t type) {
    switch (type) {
        case msg::kTokenAnonymous: return "Anonymous";
        case msg::kTokenUserName: return "UserName";
        case msg::kTokenCertificate: return "Certificate";
        case msg::kTokenIssued: return "IssuedToken";
        default: return "unknown token";
    }
}

// Shortens a policy URI to what follows its last '#', so ".../SecurityPolicy#Basic256Sha256"
// becomes "Basic256Sha256"; a URI without '#' is shown whole. "(none)" marks a null or empty URI
// and is distinct from the policy named "None".
std::string policyName(const UaString& uri) {
    if (!uri.value || uri.value->empty()) return "(none)";
    auto hash = uri.value->rfind('#');
    return hash == std::string::npos ? *uri.value : uri.value->substr(hash + 1);
}

// The order of the arguments is part of what gets signed: the certificate goes first, then the
// nonce, and signer and verifier must agree on it.
std::vector<std::uint8_t> concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    std::vector<std::uint8_t> out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

// The result is a view into `s`, valid only while `s` lives unchanged. A null string and an empty
// one both give an empty span.
std::span<const std::uint8_t> bytesOf(const ByteString& s) {
    if (!s.value) return {};
    return {reinterpret_cast<const std::uint8_t*>(s.value->data()), s.value->size()};
}

// The range is tested before the cast so that a number outside the named modes stays visible: 7
// prints as "mode 7", and 0 as "mode 0".
std::string modeName(std::uint32_t mode) {
    if (mode >= 1 && mode <= 3) return std::string(securityModeName(static_cast<SecurityMode>(mode)));
    return fmt::format("mode {}", mode);
}

// The first policy of the type wins. The pointer leads into `endpoint`, which must outlive its
// use.
const msg::UserTokenPolicy* tokenPolicy(const msg::EndpointDescription& endpoint, std::uint32_t tokenType) {
    for (const auto& t : endpoint.userIdentityTokens) {
        if (t.tokenType == tokenType) return &t;
    }
    return nullptr;
}

// Takes the first endpoint, in the server's order, that matches mode, policy and token type
// together; `out` is written only on a match.
Error chooseEndpoint(const std::vector<msg::EndpointDescription>& endpoints, const security::SecurityPolicy& policy,
                     SecurityMode mode, std::uint32_t tokenType, msg::EndpointDescription& out) {
    for (const auto& e : endpoints) {
        if (e.securityMode != static_cast<std::uint32_t>(mode)) continue;
        // The expected URI is wrapped in an optional so that a null URI from the server compares
        // as unequal and is never dereferenced.
        if (e.securityPolicyUri.value != std::optional<std::string>(std::string(policy.uri))) continue;
        if (tokenPolicy(e, tokenType) == nullptr) continue;
        out = e;
        return {};
    }
    // Nothing matched, so the error lists what the server does offer, for example "None/None
    // (Anonymous), Basic256Sha256/Sign (Anonymous, UserName)".
    std::string offers;
    for (const auto& e : endpoints) {
        if (!offers.empty()) offers += ", ";
        offers += policyName(e.securityPolicyUri) + "/" + modeName(e.securityMode) + " (";
        for (std::size_t i = 0; i < e.userIdentityTokens.size(); ++i) {
            if (i > 0) offers += ", ";
            offers += tokenName(e.userIdentityTokens[i].tokenType);
        }
        offers += ")";
    }
    return Error::failure(fmt::format("opcua: the server offers no endpoint for {}/{} with {}; it offers {}",
                                      policy.shortName, modeName(static_cast<std::uint32_t>(mode)),
                                      tokenType == msg::kTokenUserName ? "a user name" : "anonymous users",
                                      offers.empty() ? "no endpoints" : offers));
}

// Signs the server's certificate followed by its nonce with our private key, which ties the
// signature to this server and this nonce. `credentials.own` and `credentials.policy` must be set.
Error clientSignature(const ChannelCredentials& credentials, std::span<const std::uint8_t> serverCertificate,
                      std::span<const std::uint8_t> serverNonce, msg::SignatureData& out) {
    std::vector<std::uint8_t> signature;
    if (Error err = security::rsaSign(credentials.own->privateKey, credentials.policy->asymmetricSignature,
                                      concat(serverCertificate, serverNonce), signature)) {
        return err;
    }
    out.algorithm = UaString{std::string(credentials.policy->asymmetricSignatureUri)};
    out.signature = ByteString{std::string(signature.begin(), signature.end())};
    return {};
}

// The counterpart of clientSignature: the server signs our certificate and the nonce we sent, so a
// signature made for another client or another nonce does not verify.
Error checkServerSignature(const ChannelCredentials& credentials, const msg::SignatureData& signature,
                           std::span<const std::uint8_t> clientNonce) {
    // The algorithm must be the one our policy fixes; the server's message does not get to choose
    // how the check is done.
    if (signature.algorithm.value != std::optional<std::string>(std::string(credentials.policy->asymmetricSignatureUri))) {
        return Error::failure(fmt::format("opcua: the server signed the session with algorithm {}, expected {}",
                                          signature.algorithm.value.value_or("(null)"),
                                          credentials.policy->asymmetricSignatureUri));
    }
    // rsaVerify returns an Error, which tests true on failure, so this branch is the mismatch.
    if (security::rsaVerify(*credentials.serverKey, credentials.policy->asymmetricSignature,
                            concat(credentials.own->der, clientNonce), bytesOf(signature.signature))) {
        return Error::failure("opcua: the server's CreateSession signature does not check");
    }
    return {};
}

// Finds the policy that encrypts the password. Success with a null `out` means the token itself is
// not encrypted, and the caller must then look at the channel.
Error passwordPolicy(const msg::EndpointDescription& endpoint, const security::SecurityPolicy*& out) {
    const msg::UserTokenPolicy* token = tokenPolicy(endpoint, msg::kTokenUserName);
    // The token's own policy URI goes before the endpoint's, which applies when the token has
    // none, null or empty.
    const UaString& uri = token && token->securityPolicyUri.value && !token->securityPolicyUri.value->empty()
                              ? token->securityPolicyUri
                              : endpoint.securityPolicyUri;
    const security::SecurityPolicy* policy = security::findPolicyByUri(uri.value.value_or(""));
    if (policy == nullptr) {
        return Error::failure(fmt::format(
            "opcua: the server asks for the password to be encrypted with security policy {}, which is not supported",
            uri.value.value_or("(null)")));
    }
    out = policy->isNone() ? nullptr : policy;
    return {};
}

// Builds the user name token for the endpoint's first UserName policy; `out` is set only once
// everything has succeeded.
Error userNameToken(const UserNameLogin& login, std::span<const std::uint8_t> serverNonce, ExtensionObject& out) {
    const msg::UserTokenPolicy* token = tokenPolicy(*login.endpoint, msg::kTokenUserName);
    if (token == nullptr) return Error::failure("opcua: the endpoint offers no user name token");
    const security::SecurityPolicy* policy = nullptr;
    if (Error err = passwordPolicy(*login.endpoint, policy)) return err;
    msg::UserNameIdentityToken t;
    t.policyId = token->policyId;
    t.userName = UaString{login.userName};
    if (policy == nullptr) {
        // Without token encryption only the channel hides the password. Sign protects against
        // changes but leaves the content readable, so it is refused along with None.
        if (login.channelMode != SecurityMode::SignAndEncrypt) {
            return Error::failure(
                "opcua: the server would take the password in the clear over a channel that is not encrypted; "
                "it was not sent");
        }
        t.password = ByteString{std::string(login.password.begin(), login.password.end())};
    } else {
        security::RsaKey key;
        if (Error err = security::publicKeyFromCertificate(login.serverCertificate, key)) return err;
        security::SecretBytes plain;
        // The plaintext is a 4-byte little-endian length, the password, then the server nonce. The
        // length covers password and nonce but not itself: 8 + 32 bytes give 40, written as 28 00
        // 00 00, and 44 bytes in all. The nonce makes the encrypted token specific to this
        // session.
        std::uint32_t length = static_cast<std::uint32_t>(login.password.size() + serverNonce.size());
        for (int i = 0; i < 4; ++i) plain.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        plain.insert(plain.end(), login.password.begin(), login.password.end());
        plain.insert(plain.end(), serverNonce.begin(), serverNonce.end());
        std::vector<std::uint8_t> cipher;
        if (Error err = security::rsaOaepEncrypt(key, policy->asymmetricEncryption, plain, cipher)) return err;
        t.password = ByteString{std::string(cipher.begin(), cipher.end())};
        // Tells the server which padding to undo; the unencrypted branch leaves this field at its
        // default.
        t.encryptionAlgorithm = UaString{std::string(policy->asymmetricEncryptionUri)};
    }
    out = msg::userNameToken(t);
    return {};
}

}  // namespace tarnel::opcua::steps
