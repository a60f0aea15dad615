/*
 * Takes a gateway URL apart by hand, from left to right: scheme, one trailing slash, then host and
 * port, with a separate branch for bracketed IPv6. The first rule broken returns its message, and
 * the caller's GatewayUrl is written only on success. checkGatewayUrl runs the same parser and
 * throws the parts away, so both accept the same URLs.
 */
#include "edge/gateway/gateway_url.h"
#include "edge/gateway/gateway_client.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tarnel::edge {
namespace {

// prefix must be in lower case, as only the characters of text are lowered.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
               return std::tolower(static_cast<unsigned char>(c)) == lower;
           });
}

bool hostNameChar(char c) {
    // The cast matters: isalnum on a negative char is undefined.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool ipv6Char(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

}  // namespace

std::string parseGatewayUrl(const std::string& text, GatewayUrl& url) {
    std::string_view rest = text;
    GatewayUrl out;
    if (startsWithNoCase(rest, "https://")) {
        out.tls = true;
        rest.remove_prefix(8);
    } else if (startsWithNoCase(rest, "http://")) {
        rest.remove_prefix(7);
    } else {
        return "the gateway URL must start with http:// or https://";
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find_first_of("/?#") != std::string_view::npos) {
        return "the gateway URL must have no path, query or fragment";
    }
    if (rest.find('@') != std::string_view::npos) return "the gateway URL must have no user information";

    std::string_view host;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return "the gateway URL has an unclosed '[' in its host";
        // For "[::1]:8443" close is 4, host becomes "::1", and after five characters are removed
        // ":8443" is left for the port.
        host = rest.substr(1, close - 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), ipv6Char) ||
            host.find(':') == std::string_view::npos) {
            return "the gateway URL has a malformed IPv6 address";
        }
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return "the gateway URL has text after its IPv6 address";
            port = rest.substr(1);
            if (port.empty()) return "the gateway URL has an empty port";
        }
    } else {
        // The first colon splits, so an IPv6 address without brackets fails: "fe80::1" gives the
        // port ":1", which is not a number.
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) return "the gateway URL has an empty port";
        }
        if (host.empty()) return "the gateway URL has no host";
        if (!std::all_of(host.begin(), host.end(), hostNameChar)) {
            return "the gateway URL's host '" + std::string(host) + "' is not a host name or address";
        }
    }
    if (!port.empty()) {
        // At most five digits keeps stoi from overflowing: the largest value it can see is 99999.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(),
                                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            return "the gateway URL's port '" + std::string(port) + "' is not a number";
        }
        const int number = std::stoi(std::string(port));
        if (number < 1 || number > 65535) return "the gateway URL's port must be 1 to 65535";
    }

    out.host = std::string(host);
    out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
    const bool bracketed = out.host.find(':') != std::string::npos;
    out.hostHeader = bracketed ? "[" + out.host + "]" : out.host;
    if (!port.empty()) out.hostHeader += ":" + out.port;
    url = std::move(out);
    return "";
}

std::string checkGatewayUrl(const std::string& url) {
    GatewayUrl parsed;
    return parseGatewayUrl(url, parsed);
}

}  // namespace tarnel::edge
