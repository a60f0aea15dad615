// The edge node's settings, as read from its TOML file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::edge {

struct GatewaySettings {
    std::string url;            // http://host:port or https://host:port, no path
    std::string token;          // the bearer token read from token_file; empty: none
    std::string caFile;         // CA bundle for https; empty: the system's
};

struct MqttSettings {
    std::string url;            // mqtt://host:port or mqtts://host:port
    std::string host;           // from url
    std::uint16_t port = 1883;  // from url; 1883 for mqtt, 8883 for mqtts when not given
    bool tls = false;           // mqtts
    int version = 4;            // 4 for "3.1.1", 5 for "5"
    std::string clientId;       // default group_id-edge_node_id
    std::string username;       // empty: none
    std::string password;       // read from password_file; empty: none
    std::string caFile, certFile, keyFile;
    std::chrono::seconds keepalive{30};
};

struct SparkplugSettings {
    std::string groupId;
    std::string edgeNodeId;
    std::string primaryHostId;                   // empty: no primary host
    std::size_t storeAndForwardBytes = 16u << 20;  // 0: off
    std::string stateFile;                       // empty: bdSeq kept in memory only
};

struct MetricSettings {
    std::string name;
    std::string address;
    std::optional<std::uint32_t> datatype;  // Sparkplug datatype code; none: from the first read
    std::optional<double> deadband;         // absolute
    bool writable = false;
};

struct DeviceSettings {
    std::string deviceId;
    std::chrono::milliseconds interval{1000};
    std::string connectBody;  // the connect table as a JSON object text, sent as is to /connect
    std::vector<MetricSettings> metrics;
};

struct EdgeConfig {
    GatewaySettings gateway;
    MqttSettings mqtt;
    SparkplugSettings sparkplug;
    std::vector<DeviceSettings> devices;
};

}  // namespace tarnel::edge
