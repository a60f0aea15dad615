// The gateway's base URL taken apart: scheme, host and port.
#pragma once

#include <string>

namespace tarnel::edge {

struct GatewayUrl {
    bool tls = false;        // https
    std::string host;        // as resolved and verified: brackets of an IPv6 literal removed
    std::string port;        // digits; 80 or 443 when the URL names none
    std::string hostHeader;  // the Host header: host as written, with ":port" when named
};

// Fills url from text: "" when usable, else why not. Accepted: http:// or
// https://, a host name, IPv4 or [IPv6] literal, an optional port, and no
// path but "/".
std::string parseGatewayUrl(const std::string& text, GatewayUrl& url);

}  // namespace tarnel::edge
