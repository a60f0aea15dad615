// The standard's MessageSecurityMode values.
#pragma once

#include <cstdint>

namespace tarnel::opcua {

enum class SecurityMode : std::uint32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };

}  // namespace tarnel::opcua
