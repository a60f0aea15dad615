// The gateway and broker addresses of the settings file: scheme://host[:port]
// with nothing else, the host a name, an IPv4 address or an IPv6 address in
// brackets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::edge {

struct EndpointUrl {
    std::string scheme;      // in lower case
    std::string host;        // without brackets for IPv6
    std::uint16_t port = 0;  // the scheme's default when the URL gives none
    bool ipv6 = false;
    // scheme://host:port with the port always written, the scheme in lower
    // case, IPv6 in brackets, no trailing "/".
    std::string normalized;
};

struct EndpointScheme {
    std::string_view name;
    std::uint16_t defaultPort;
};

// Accepts one of `schemes`; refuses user info, a path other than "/", a query
// and a fragment. On failure returns nothing and sets error to a short reason.
std::optional<EndpointUrl> parseEndpointUrl(std::string_view text, std::initializer_list<EndpointScheme> schemes,
                                            std::string& error);

}  // namespace tarnel::edge
