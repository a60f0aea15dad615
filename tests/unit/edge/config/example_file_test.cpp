// The example settings file shipped in examples/ loads as it is, on a machine
// without any of the files it mentions.
#include "edge/config/load_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tarnel::edge {
namespace {

using namespace std::chrono_literals;

TEST(ExampleSettingsFile, LoadsAsItIs) {
    std::string error;
    const auto config = loadEdgeConfig(TARNEL_EDGE_EXAMPLE_FILE, error);
    ASSERT_TRUE(config.has_value()) << error;

    EXPECT_EQ(config->gateway.url, "http://127.0.0.1:9600");
    EXPECT_TRUE(config->gateway.token.empty());
    EXPECT_EQ(config->mqtt.host, "127.0.0.1");
    EXPECT_EQ(config->mqtt.port, 1883);
    EXPECT_FALSE(config->mqtt.tls);
    EXPECT_EQ(config->mqtt.version, 4);
    EXPECT_EQ(config->mqtt.clientId, "Plant1-Line1");
    EXPECT_EQ(config->mqtt.keepalive, 30s);
    EXPECT_EQ(config->sparkplug.groupId, "Plant1");
    EXPECT_EQ(config->sparkplug.edgeNodeId, "Line1");
    EXPECT_EQ(config->sparkplug.primaryHostId, "");  // births need no host: the quick start works as it is
    EXPECT_EQ(config->sparkplug.storeAndForwardBytes, 16u << 20);
    EXPECT_EQ(config->sparkplug.stateFile, "/var/lib/tarnel-edge/state");

    ASSERT_EQ(config->devices.size(), 1u);
    const DeviceSettings& device = config->devices[0];
    EXPECT_EQ(device.deviceId, "Press1");
    EXPECT_EQ(device.interval, 1s);
    EXPECT_EQ(device.connectBody, R"({"ip":"10.0.0.5","port":502,"protocol":"modbus","slave_id":1})");
    ASSERT_FALSE(device.metrics.empty());
    EXPECT_EQ(device.metrics[0].name, "Temperature");
    EXPECT_EQ(device.metrics[0].address, "hr-float:0");
    EXPECT_EQ(device.metrics[0].datatype, 9u);
    EXPECT_EQ(device.metrics[0].deadband, 0.1);
}

// Every key the loader knows appears in the example, written or commented out.
TEST(ExampleSettingsFile, MentionsEveryKey) {
    std::ifstream in(TARNEL_EDGE_EXAMPLE_FILE);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* key :
         {"[gateway]", "url =", "token_file =", "ca_file =", "[mqtt]", "version =", "client_id =", "username =",
          "password_file =", "cert_file =", "key_file =", "keepalive =", "[sparkplug]", "group_id =",
          "edge_node_id =", "primary_host_id =", "store_and_forward =", "state_file =", "[[device]]", "device_id =",
          "interval =", "connect =", "[[device.metric]]", "name =", "address =", "type =", "deadband =",
          "writable ="})
        EXPECT_NE(text.find(key), std::string::npos) << key;
}

}  // namespace
}  // namespace tarnel::edge
