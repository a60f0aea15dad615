/*
 * Checks parseEndpointUrl through tables of accepted and refused URLs. A good URL must come back
 * split into scheme, host, port and an IPv6 flag, together with a normalized text; a bad one must
 * give no value and a reason in the error string. The first two tests go through parseMqtt, which
 * fixes the schemes to mqtt and mqtts, while the last one passes http and https to show that the
 * scheme list belongs to the caller.
 */
#include "edge/config/endpoint_url.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::edge {
namespace {

std::optional<EndpointUrl> parseMqtt(const std::string& text, std::string& error) {
    return parseEndpointUrl(text, {{"mqtt", 1883}, {"mqtts", 8883}}, error);
}

// The normalized text has the scheme in lower case and the port written out, keeps the host's case
// and drops a single trailing slash. An IPv6 host is stored without its brackets, but the
// normalized text keeps them.
struct GoodCase {
    const char* text;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    bool ipv6;
    const char* normalized;
};

TEST(EndpointUrl, AcceptsHostsPortsAndDefaults) {
    const GoodCase cases[] = {
        {"mqtt://127.0.0.1:1883", "mqtt", "127.0.0.1", 1883, false, "mqtt://127.0.0.1:1883"},
        {"mqtt://broker.local", "mqtt", "broker.local", 1883, false, "mqtt://broker.local:1883"},
        {"mqtts://broker.local", "mqtts", "broker.local", 8883, false, "mqtts://broker.local:8883"},
        {"MQTTS://Broker-1.example_net:9000/", "mqtts", "Broker-1.example_net", 9000, false,
         "mqtts://Broker-1.example_net:9000"},
        {"mqtt://[::1]", "mqtt", "::1", 1883, true, "mqtt://[::1]:1883"},
        {"mqtt://[2001:db8::5]:65535", "mqtt", "2001:db8::5", 65535, true, "mqtt://[2001:db8::5]:65535"},
        {"mqtt://h:1", "mqtt", "h", 1, false, "mqtt://h:1"},
    };
    for (const GoodCase& c : cases) {
        std::string error;
        const auto url = parseMqtt(c.text, error);
        // ASSERT ends the test here on failure, because the lines below dereference url.
        ASSERT_TRUE(url.has_value()) << c.text << ": " << error;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->ipv6, c.ipv6) << c.text;
        EXPECT_EQ(url->normalized, c.normalized) << c.text;
    }
}

TEST(EndpointUrl, RefusesWhatIsNotSchemeHostPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:1883", "must start with mqtt:// or mqtts://"},
        {"http://127.0.0.1:1883", "has the scheme \"http\"; use mqtt:// or mqtts://"},
        {"tcp://127.0.0.1", "has the scheme \"tcp\""},
        {"mqtt://", "has no host"},
        {"mqtt://:1883", "has no host"},
        {"mqtt://user:pw@host", "must not hold a user name or password"},
        {"mqtt://host/topic", "must not have a path"},
        {"mqtt://host//", "must not have a path"},
        {"mqtt://host?x=1", "must not have a query or fragment"},
        {"mqtt://host#f", "must not have a query or fragment"},
        {"mqtt://host:", "has the port \"\""},
        {"mqtt://host:0", "has the port \"0\""},
        {"mqtt://host:65536", "has the port \"65536\""},
        {"mqtt://host:123456", "has the port \"123456\""},
        {"mqtt://host:18x3", "has the port \"18x3\""},
        {"mqtt://host:-1", "has the port \"-1\""},
        {"mqtt://::1", "has no host"},
        {"mqtt://[::1", "without its closing ]"},
        {"mqtt://[::1]x", "text after the IPv6 address"},
        {"mqtt://[]", "\"\", which is not an IPv6 address"},
        {"mqtt://[10.0.0.1]", "not an IPv6 address"},
        {"mqtt://[fe80::1%eth0]", "not an IPv6 address"},
        {"mqtt://ho st", "holds characters a host name cannot"},
    };
    for (const auto& [text, reason] : cases) {
        std::string error;
        EXPECT_FALSE(parseMqtt(text, error).has_value()) << text;
        // Looks for the reason anywhere in the message, so the words around it may change freely.
        EXPECT_NE(error.find(reason), std::string::npos) << text << " -> " << error;
    }
}

TEST(EndpointUrl, SchemesAndDefaultPortsComeFromTheCaller) {
    std::string error;
    const auto https = parseEndpointUrl("https://gw", {{"http", 80}, {"https", 443}}, error);
    ASSERT_TRUE(https.has_value()) << error;
    EXPECT_EQ(https->port, 443);
    EXPECT_EQ(https->normalized, "https://gw:443");
    EXPECT_FALSE(parseEndpointUrl("mqtt://gw", {{"http", 80}, {"https", 443}}, error).has_value());
    // The schemes suggested in the message must also come from the caller's list, not from a fixed
    // mqtt text.
    EXPECT_NE(error.find("use http:// or https://"), std::string::npos) << error;
}

}  // namespace
}  // namespace tarnel::edge
