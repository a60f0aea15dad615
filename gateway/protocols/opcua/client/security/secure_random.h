// Random bytes from OpenSSL's generator, for nonces and serial numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocols/opcua/client/security/security_policy.h"
#include "util/error.h"

namespace tarnel::opcua::security {

// `count` bytes from RAND_bytes; fails (and leaves `out` alone) when the
// generator cannot deliver.
Error secureRandom(std::size_t count, std::vector<std::uint8_t>& out);

// A nonce of the policy's nonce length (empty for None).
Error makeNonce(const SecurityPolicy& policy, std::vector<std::uint8_t>& out);

}  // namespace tarnel::opcua::security
