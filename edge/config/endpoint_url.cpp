/*
 * Takes an address apart from left to right: the scheme, then the authority up to the first '/',
 * '?' or '#', then host and port within it. A step that finds something unacceptable sets error to
 * a phrase meant to follow the name or value of the setting, and returns nothing. The normalized
 * form is put together last from the checked parts, so addresses that differ only in scheme case,
 * a trailing slash or a left-out default port come out equal.
 */
#include "edge/config/endpoint_url.h"

#include <arpa/inet.h>

namespace tarnel::edge {
namespace {

// Covers ASCII only and does not depend on the locale, unlike std::tolower.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

std::optional<EndpointUrl> parseEndpointUrl(std::string_view text, std::initializer_list<EndpointScheme> schemes,
                                            std::string& error) {
    std::string wanted;
    for (const EndpointScheme& s : schemes) wanted += (wanted.empty() ? "" : " or ") + std::string(s.name) + "://";

    EndpointUrl url;
    const std::size_t colon = text.find("://");
    if (colon == std::string_view::npos) {
        error = "must start with " + wanted;
        return std::nullopt;
    }
    for (const char c : text.substr(0, colon)) url.scheme += lower(c);
    const EndpointScheme* scheme = nullptr;
    // The scheme from the text is in lower case by now but s.name is compared as given, so callers
    // must pass lower-case names.
    for (const EndpointScheme& s : schemes)
        if (s.name == url.scheme) scheme = &s;
    if (!scheme) {
        error = "has the scheme \"" + std::string(text.substr(0, colon)) + "\"; use " + wanted;
        return std::nullopt;
    }

    std::string_view rest = text.substr(colon + 3);
    // When nothing follows the authority this is npos, and substr then takes the whole rest.
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (end != std::string_view::npos) {
        const std::string_view tail = rest.substr(end);
        if (tail != "/") {
            error = tail.front() == '/' ? "must not have a path" : "must not have a query or fragment";
            return std::nullopt;
        }
    }
    // Must come before the split at ':'. Otherwise user:secret@host would be cut after "user", and
    // the secret would appear in the message about the port.
    if (authority.find('@') != std::string_view::npos) {
        error = "must not hold a user name or password";
        return std::nullopt;
    }

    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            error = "has an IPv6 address without its closing ]";
            return std::nullopt;
        }
        // In [::1]:1883 the bracket closes at index 4, so the host is the 3 characters from index
        // 1.
        url.host = std::string(authority.substr(1, close - 1));
        url.ipv6 = true;
        in6_addr address{};
        if (inet_pton(AF_INET6, url.host.c_str(), &address) != 1) {
            error = "has \"" + url.host + "\", which is not an IPv6 address";
            return std::nullopt;
        }
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "has text after the IPv6 address";
                return std::nullopt;
            }
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        const std::size_t portColon = authority.find(':');
        url.host = std::string(authority.substr(0, portColon));
        if (portColon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(portColon + 1);
        }
        if (url.host.empty()) {
            error = "has no host";
            return std::nullopt;
        }
        for (const char c : url.host) {
            if (!isHostNameChar(c)) {
                error = "has the host \"" + url.host + "\", which holds characters a host name cannot (IPv6 addresses go in brackets)";
                return std::nullopt;
            }
        }
    }

    url.port = scheme->defaultPort;
    if (hasPort) {
        unsigned long port = 0;
        // Five digits hold at most 99999, so an accepted number cannot have overflowed. Longer
        // text still runs through the loop, but ok is already false. "host:" with nothing after
        // the colon is refused too.
        bool ok = !portText.empty() && portText.size() <= 5;
        for (const char c : portText) {
            if (c < '0' || c > '9') ok = false;
            else port = port * 10 + static_cast<unsigned long>(c - '0');
        }
        if (!ok || port < 1 || port > 65535) {
            error = "has the port \"" + std::string(portText) + "\"; a port is a number from 1 to 65535";
            return std::nullopt;
        }
        // The range check above makes this narrowing lossless.
        url.port = static_cast<std::uint16_t>(port);
    }

    url.normalized = url.scheme + "://" + (url.ipv6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
    return url;
}

}  // namespace tarnel::edge
