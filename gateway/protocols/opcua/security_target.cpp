// The security fields of an OPC UA /connect: their checks, the target they
// name, its part of the connection identifier and the password digest.
#include "protocols/opcua/security_target.h"

#include <fmt/format.h>

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tarnel::opcua {
namespace {

// These texts repeat kSecurityPolicies and the modes tried in modeOf for the error messages;
// nothing ties them together, so change them together.
constexpr std::string_view kPolicyList = "None, Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss";
constexpr std::string_view kModeList = "None, Sign, SignAndEncrypt";

bool knownPolicy(std::string_view name) {
    for (std::string_view p : kSecurityPolicies)
        if (p == name) return true;
    return false;
}

// Leaves `out` untouched when no name matches; requestedMode relies on that to keep its default.
bool modeOf(std::string_view name, SecurityMode& out) {
    for (SecurityMode m : {SecurityMode::None, SecurityMode::Sign, SecurityMode::SignAndEncrypt}) {
        if (securityModeName(m) == name) {
            out = m;
            return true;
        }
    }
    return false;
}

std::string policyOf(const ConnectReq& req) { return req.SecurityPolicy.empty() ? "None" : req.SecurityPolicy; }

// The mode a request names, or its default under the policy.
SecurityMode requestedMode(const ConnectReq& req, const std::string& policy) {
    // For example, Basic256Sha256 with an empty mode gives SignAndEncrypt, and an empty policy
    // with an empty mode gives None/None.
    SecurityMode mode = policy == "None" ? SecurityMode::None : SecurityMode::SignAndEncrypt;
    if (!req.SecurityMode.empty()) (void)modeOf(req.SecurityMode, mode);
    return mode;
}

// The per-process key of the password digests: made at first need; a
// failed attempt is tried again at the next.
bool digestKey(std::array<std::uint8_t, 32>& out) {
    static std::mutex mu;
    static std::array<std::uint8_t, 32> key{};
    static bool made = false;
    std::lock_guard lock(mu);
    // Drawn under the lock and then kept, so concurrent first callers share one key. Digests made
    // under different keys would not match even for equal passwords.
    if (!made) made = RAND_bytes(key.data(), static_cast<int>(key.size())) == 1;
    if (made) out = key;
    return made;
}

}  // namespace

std::string securityRefusal(const ConnectReq& req) {
    const std::string policy = policyOf(req);
    // Tested before knownPolicy, which would also refuse these two names but without saying that
    // they are deprecated.
    if (policy == "Basic128Rsa15" || policy == "Basic256")
        return fmt::format("unsupported OPC UA security policy {:?}: it is deprecated; use one of {}", policy,
                           kPolicyList);
    if (!knownPolicy(policy))
        return fmt::format("unsupported OPC UA security policy {:?}: use one of {}", policy, kPolicyList);
    SecurityMode mode{};
    if (!req.SecurityMode.empty() && !modeOf(req.SecurityMode, mode))
        return fmt::format("unsupported OPC UA security mode {:?}: use one of {}", req.SecurityMode, kModeList);
    // From here on the effective mode counts, default included, so the two checks below judge the
    // same pair that securityOf will store.
    mode = requestedMode(req, policy);
    // Only an explicit mode None gets here with a secure policy, because an empty mode has already
    // become SignAndEncrypt.
    if (policy != "None" && mode == SecurityMode::None)
        return fmt::format("OPC UA security policy {} needs security mode Sign or SignAndEncrypt, not None", policy);
    if (policy == "None" && mode != SecurityMode::None)
        return fmt::format("OPC UA security mode {} needs a security policy other than None", securityModeName(mode));
    if (req.Username.empty() && !req.Password.empty()) return "an OPC UA password needs a username";
    if (!req.Username.empty() && req.Password.empty()) return "an OPC UA username needs a password";
    return {};
}

// Checks nothing itself: an unknown mode name would silently become the default, which is why
// securityRefusal has to pass first.
OpcUaSecurity securityOf(const ConnectReq& req, std::shared_ptr<security::PkiStore> pki) {
    OpcUaSecurity s;
    s.policy = policyOf(req);
    s.mode = requestedMode(req, s.policy);
    s.username = req.Username;
    s.password.assign(req.Password.begin(), req.Password.end());
    s.pki = std::move(pki);
    return s;
}

std::string connectionId(std::string_view url, const OpcUaSecurity& target) {
    std::string id = fmt::format("opcua:{}", url);
    if (target.plain()) return id;
    id += fmt::format("#{}/{}", target.policy, securityModeName(target.mode));
    if (!target.username.empty()) id += "/" + target.username;
    return id;
}

bool digestPassword(std::string_view password, PasswordDigest& out) {
    std::array<std::uint8_t, 32> key{};
    if (!digestKey(key)) return false;
    unsigned int length = 0;
    // Succeeds only if the MAC fills `out` exactly; on false, `out` must not be used.
    const bool made = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                           reinterpret_cast<const unsigned char*>(password.data()), password.size(), out.data(),
                           &length) != nullptr &&
                      length == out.size();
    // Wipes this call's stack copy of the key; the process-wide one stays for later digests.
    // OPENSSL_cleanse is used because a plain memset of a dying local may be optimised away.
    OPENSSL_cleanse(key.data(), key.size());
    return made;
}

bool sameDigest(const PasswordDigest& a, const PasswordDigest& b) {
    // Takes the same time wherever the digests differ, so timing does not reveal how many leading
    // bytes match.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnel::opcua
