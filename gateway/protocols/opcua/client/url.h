// Endpoint URLs: scheme://host[:port][/path]. NewClient checks the form;
// Connect refuses any scheme but opc.tcp. The URL text itself, unchanged,
// is what Hello and CreateSession name as the endpoint.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace tarnel::opcua {

inline constexpr std::uint16_t kDefaultPort = 4840;

struct EndpointUrl {
    std::string text;    // as given
    std::string scheme;  // lower case
    std::string host;    // without brackets
    std::uint16_t port = kDefaultPort;
    std::string path;    // from the first '/' after the host, may be empty

    bool isOpcTcp() const { return scheme == "opc.tcp"; }
    // host:port for the TCP layer, an IPv6 host in brackets.
    std::string tcpAddress() const;
};

// Splits `text`; fails with "opcua: malformed endpoint URL %q: <why>".
Error parseEndpointUrl(const std::string& text, EndpointUrl& out);

}  // namespace tarnel::opcua
