// The standard's MessageSecurityMode values.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnel::opcua {

enum class SecurityMode : std::uint32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };

// "None", "Sign", "SignAndEncrypt"; "Invalid" for anything else.
constexpr std::string_view securityModeName(SecurityMode mode) {
    switch (mode) {
        case SecurityMode::None: return "None";
        case SecurityMode::Sign: return "Sign";
        case SecurityMode::SignAndEncrypt: return "SignAndEncrypt";
        case SecurityMode::Invalid: break;
    }
    return "Invalid";
}

}  // namespace tarnel::opcua
