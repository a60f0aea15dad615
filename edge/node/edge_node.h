// The edge node: the Sparkplug session over the broker link and the devices
// scanned through the gateway. Everything here runs on the io_context's
// thread; the broker link's events are posted to it.
#pragma once

#include "edge/config/edge_config.h"
#include "edge/mqtt/mqtt_link.h"
#include "edge/node/device_link.h"
#include "edge/node/device_metrics.h"
#include "edge/sparkplug/bdseq_store.h"
#include "edge/sparkplug/forward_buffer.h"
#include "edge/sparkplug/host_state.h"
#include "edge/sparkplug/sequence.h"
#include "edge/sparkplug/topics.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnel::edge {

class EdgeNode {
public:
    EdgeNode(boost::asio::io_context& io, EdgeConfig config);
    ~EdgeNode();

    // Reads the bdSeq state, starts the broker link and the scans; false
    // with `error` when the node cannot start.
    bool start(std::string& error);
    // Publishes NDEATH, disconnects and stops the scans; the gateway's
    // pooled connections are left alone.
    void stop();

private:
    struct Device {
        const DeviceSettings* settings = nullptr;
        DeviceMetrics metrics;
        std::unique_ptr<DeviceLink> link;
        bool alive = false;  // the last scan reached it
        bool born = false;   // DBIRTH published in the current session
        std::string lastFailure;
    };

    void onSessionUp(std::uint64_t session, std::uint8_t bdSeq);
    void onSessionDown(std::uint64_t session);
    void onMessage(const std::string& topic, const std::string& payload);
    void onHostState(const std::string& payload);
    void onDeviceCommand(Device& device, const std::string& payload);
    void onScan(Device& device, ScanResult scan);

    void birth();
    void unbirth();
    bool publishDeviceBirth(Device& device);
    bool publishDeviceData(Device& device, const std::string& metricsJson, std::uint64_t timestamp);
    void keep(Device& device, std::vector<std::size_t> changed, std::uint64_t readAt);
    void forward();
    bool publish(const std::string& topic, std::uint64_t timestamp, std::uint8_t seq, const std::string& metricsJson);
    std::string nodeDeath(std::uint8_t bdSeq) const;
    Device* findDevice(std::string_view id);

    boost::asio::io_context& io_;
    EdgeConfig config_;
    Topics topics_;
    BdSeqStore bdSeq_;
    std::unique_ptr<MqttLink> link_;
    std::vector<std::unique_ptr<Device>> devices_;
    ForwardBuffer buffer_;
    HostStateTracker host_;
    MessageSequence seq_;

    std::uint64_t session_ = 0;
    std::uint8_t sessionBdSeq_ = 0;
    bool up_ = false;           // a broker session is up
    bool hostOnline_ = false;   // the primary host said online in this session
    bool born_ = false;         // NBIRTH published in this session
    bool stopped_ = false;
};

}  // namespace tarnel::edge
