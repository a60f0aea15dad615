/*
 * Fills byte buffers from RAND_bytes, either to a given count or to the nonce length a security
 * policy fixes.
 */
#include "protocols/opcua/client/security/secure_random.h"

#include <climits>

#include <openssl/rand.h>

#include "protocols/opcua/client/security/openssl_util.h"

namespace tarnel::opcua::security {

Error secureRandom(std::size_t count, std::vector<std::uint8_t>& out) {
    // RAND_bytes takes its length as an int, so a larger count is refused before the cast below
    // could change it.
    if (count > static_cast<std::size_t>(INT_MAX)) return detail::failure("too many random bytes asked for");
    std::vector<std::uint8_t> bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        return detail::opensslFailure("the random generator failed");
    out = std::move(bytes);
    return {};
}

Error makeNonce(const SecurityPolicy& policy, std::vector<std::uint8_t>& out) {
    return secureRandom(policy.nonceLength, out);
}

}  // namespace tarnel::opcua::security
