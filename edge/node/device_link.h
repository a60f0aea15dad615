// One device as the node reaches it through the gateway: its connection
// there, its scan timer and the reads and writes made for commands.
#pragma once

#include "edge/config/edge_config.h"
#include "edge/gateway/gateway_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarnel::edge {

// The outcome of one scan.
struct ScanResult {
    bool reached = false;        // false: the device (or the gateway) did not answer
    std::string failure;         // why, when not reached
    std::vector<ReadItem> items; // one per metric, when reached
    std::uint64_t readAt = 0;    // ms since the epoch, when the answer came
};

class DeviceLink {
public:
    DeviceLink(boost::asio::io_context& io, const GatewayTarget& gateway, const DeviceSettings& device,
               const std::vector<std::string>& addresses, std::function<void(ScanResult)> onScan);

    // Scans now and then once per interval; a scan that runs past the next
    // tick makes the node skip that tick, never queue it.
    void start();
    void stop();

    // Writes, then reads the given addresses back; `done` gets the read-back
    // (an error when the device has no gateway connection yet).
    void writeThenRead(std::vector<WriteRequestItem> writes, std::vector<std::string> readBack,
                       std::function<void(WriteOutcome, ReadOutcome)> done);

private:
    void scheduleNext();
    void scan();
    void readAll(bool mayReconnect);
    void finish(ScanResult result);

    GatewayClient client_;
    const DeviceSettings& device_;
    const std::vector<std::string>& addresses_;  // the node's metric addresses, outliving this link
    std::function<void(ScanResult)> onScan_;
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point tick_;
    std::string connectionId_;
    bool stopped_ = false;
};

}  // namespace tarnel::edge
