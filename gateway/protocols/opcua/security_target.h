// What a /connect asks of an OPC UA endpoint's security: the secure
// channel's policy and mode, the user, and how that shows in the connection
// identifier. Also the digest by which a pooled driver's password is
// compared with a request's without keeping a second copy of it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/connect_request.h"
#include "protocols/opcua/client/client.h"

namespace tarnel::opcua {

// The policies a /connect may name, by their standard short names.
inline constexpr std::string_view kSecurityPolicies[] = {"None", "Basic256Sha256", "Aes128_Sha256_RsaOaep",
                                                         "Aes256_Sha256_RsaPss"};

struct OpcUaSecurity {
    std::string policy = "None";
    SecurityMode mode = SecurityMode::None;
    std::string username;  // empty: anonymous
    security::SecretString password;
    // Our certificate and the trust in servers; needed unless the target
    // is plain (may be null then).
    std::shared_ptr<security::PkiStore> pki;

    // Policy None, mode None and anonymous: the connection as it always was.
    bool plain() const { return policy == "None" && mode == SecurityMode::None && username.empty(); }
};


// What the request's security fields break, as the 400 text; empty when
// they are fine. Names are matched exactly; an empty field takes its
// default (policy None; mode SignAndEncrypt under another policy, else
// None). A username goes with a password, and only both together.
std::string securityRefusal(const ConnectReq& req);

// The target a request names (its fields already passed securityRefusal),
// with the store to use.
OpcUaSecurity securityOf(const ConnectReq& req, std::shared_ptr<security::PkiStore> pki);

// The connection identifier: "opcua:<url>" for a plain target, else
// "opcua:<url>#<policy>/<mode>", with "/<username>" after it when a user is
// given. Never the password.
std::string connectionId(std::string_view url, const OpcUaSecurity& target);

// HMAC-SHA256 of a password under a key made once per process from the
// system's random source; never leaves memory.
using PasswordDigest = std::array<std::uint8_t, 32>;

// False only when the process key could not be made.
bool digestPassword(std::string_view password, PasswordDigest& out);

// Constant-time comparison of two digests.
bool sameDigest(const PasswordDigest& a, const PasswordDigest& b);

}  // namespace tarnel::opcua
