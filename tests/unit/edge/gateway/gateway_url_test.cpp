/*
 * Feeds URL texts to parseGatewayUrl() and checkGatewayUrl() and compares what they make of them.
 * An empty string from either means that the URL was accepted; otherwise checkGatewayUrl() returns
 * the reason. Both tests walk a table, so covering another form takes one more row.
 */
#include "edge/gateway/gateway_client.h"
#include "edge/gateway/gateway_url.h"

#include <gtest/gtest.h>

namespace tarnel::edge {
namespace {

struct UsableUrl {
    const char* text;
    bool tls;
    const char* host;
    const char* port;
    const char* hostHeader;
};

TEST(GatewayUrl, UsableUrlsComeApart) {
    const UsableUrl cases[] = {
        {"http://127.0.0.1:9600", false, "127.0.0.1", "9600", "127.0.0.1:9600"},
        {"http://gateway.local:9600/", false, "gateway.local", "9600", "gateway.local:9600"},
        {"https://gw", true, "gw", "443", "gw"},
        {"http://gw", false, "gw", "80", "gw"},
        {"HTTPS://Gw-1.example:8443", true, "Gw-1.example", "8443", "Gw-1.example:8443"},
        {"http://[::1]:9600", false, "::1", "9600", "[::1]:9600"},
        {"https://[fe80::1]", true, "fe80::1", "443", "[fe80::1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // New for each row, so no field can pass on a value left by the row before.
        GatewayUrl url;
        EXPECT_EQ(parseGatewayUrl(c.text, url), "");
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.hostHeader, c.hostHeader);
        EXPECT_EQ(checkGatewayUrl(c.text), "");
    }
}

TEST(GatewayUrl, RefusedUrlsSayWhy) {
    // The second text is a fragment looked for in the message, not the whole of it. Ports 0 and
    // 65536 lie just outside the range, while the six digits of 123456 are refused as no number at
    // all. A single trailing slash is accepted in the test above, two are not.
    const std::pair<const char*, const char*> cases[] = {
        {"", "must start with http:// or https://"},
        {"ftp://gw:21", "must start with http:// or https://"},
        {"127.0.0.1:9600", "must start with http:// or https://"},
        {"http://", "has no host"},
        {"http://:9600", "has no host"},
        {"http://gw:9600/api", "no path"},
        {"http://gw:9600?x=1", "no path"},
        {"http://gw:9600//", "no path"},
        {"http://user@gw:9600", "no user information"},
        {"http://gw:", "empty port"},
        {"http://gw:0", "1 to 65535"},
        {"http://gw:65536", "1 to 65535"},
        {"http://gw:96a0", "is not a number"},
        {"http://gw:123456", "is not a number"},
        {"http://g w:9600", "is not a host name"},
        {"http://[::1", "unclosed"},
        {"http://[]:9600", "malformed IPv6"},
        {"http://[::1]x", "text after"},
    };
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(text);
        EXPECT_NE(checkGatewayUrl(text).find(why), std::string::npos) << checkGatewayUrl(text);
    }
}

}  // namespace
}  // namespace tarnel::edge
