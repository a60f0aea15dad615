/*
 * Splits an endpoint URL into scheme, host, port and path, and writes the address form the TCP
 * layer takes. Parsing runs left to right: blanks are refused for the whole text first, then the
 * scheme is taken, then the authority up to the first slash, then host and port. Each failure goes
 * through one lambda that quotes the full URL. The result is built in a local value and handed
 * over only when every check has passed.
 */
#include "protocols/opcua/client/url.h"

#include <fmt/format.h>

#include "util/gofmt.h"

namespace tarnel::opcua {
namespace {

bool isSchemeChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string EndpointUrl::tcpAddress() const {
    // The parser leaves a colon only in IPv6 hosts, so one here means brackets are needed: "::1"
    // with port 4840 becomes "[::1]:4840".
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Error parseEndpointUrl(const std::string& text, EndpointUrl& out) {
    auto bad = [&](const std::string& why) {
        return Error::failure(fmt::format("opcua: malformed endpoint URL {}: {}", gofmt::quote(text), why));
    };
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and be
    // refused as control characters.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return bad("blank or control character");
    }
    std::size_t sep = text.find("://");
    if (sep == std::string::npos) return bad("missing \"://\" after the scheme");
    EndpointUrl u;
    u.text = text;
    for (std::size_t i = 0; i < sep; ++i) {
        if (!isSchemeChar(text[i], i == 0)) return bad("invalid scheme");
        u.scheme.push_back(lower(text[i]));
    }
    // Reached with a text such as "://host", where the loop above has nothing to check.
    if (u.scheme.empty()) return bad("missing scheme");

    std::size_t hostAt = sep + 3;
    std::size_t pathAt = text.find('/', hostAt);
    if (pathAt == std::string::npos) pathAt = text.size();
    std::string authority = text.substr(hostAt, pathAt - hostAt);
    u.path = text.substr(pathAt);
    if (authority.find('@') != std::string::npos) return bad("user information is not supported");

    std::string port;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) return bad("missing ']' after the IPv6 host");
        // In "[::1]:4840" the bracket closes at 4, so the host is the 3 characters "::1" and the
        // rest is ":4840".
        u.host = authority.substr(1, close - 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return bad("unexpected text after the IPv6 host");
            port = rest.substr(1);
            if (port.empty()) return bad("empty port");
        }
        // A zone follows a '%', itself written "%25" in a URL.
        std::string address = u.host.substr(0, u.host.find('%'));
        if (address.empty() || address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
            address.find(':') == std::string::npos) {
            return bad("invalid IPv6 host");
        }
        // Drops the "25" and keeps the percent sign: "fe80::1%25eth0" becomes "fe80::1%eth0".
        if (std::size_t zone = u.host.find("%25"); zone != std::string::npos) u.host.erase(zone + 1, 2);
    } else {
        // Splits at the first colon, so in "a:1:2" the port is "1:2" and fails the digit check
        // below. An IPv6 host must therefore be in brackets.
        std::size_t colon = authority.find(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return bad("empty port");
        }
        if (u.host.find_first_of("[]") != std::string::npos) return bad("unexpected bracket in the host");
    }
    if (u.host.empty()) return bad("missing host");
    if (!port.empty()) {
        // At most five digits, so std::stoul below can neither throw nor overflow; 99999 gets
        // through to the range check.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            return bad(fmt::format("invalid port {}", gofmt::quote(port)));
        }
        unsigned long n = std::stoul(port);
        if (n == 0 || n > 65535) return bad(fmt::format("port {} out of range", port));
        u.port = static_cast<std::uint16_t>(n);
    }
    out = std::move(u);
    return {};
}

}  // namespace tarnel::opcua
