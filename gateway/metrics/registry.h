// What /metrics reports: HTTP requests by endpoint and status with their
// latency, and per pooled connection its reads, writes, failures and device
// round trips. Every label set is bounded: endpoints are the routes (other
// paths count as "other"), connection identifiers those in the pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/histogram.h"

namespace tarnel::metrics {

// One pooled connection's figures.
struct DeviceStats {
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> failures{0};
    std::atomic<std::int64_t> lastSuccessUnixMs{0};  // 0: never
    Histogram roundTrip;
};

// What the pool knows of a connection when /metrics is rendered.
struct ConnectionState {
    std::string id;
    bool connected = false;
    std::uint64_t reconnects = 0;
};

class Registry {
public:
    // The routes served; other paths are counted under "other".
    explicit Registry(std::set<std::string, std::less<>> endpoints);

    void countRequest(std::string_view path, int status, std::chrono::nanoseconds took);

    // The figures of `id`, made on first use.
    std::shared_ptr<DeviceStats> device(const std::string& id);
    // Records one read or write of `id`: its duration and outcome.
    void countDeviceCall(const std::string& id, bool write, bool ok, std::chrono::nanoseconds took);
    // Records `calls` reads or writes of `id` at once, `failed` of them
    // failed, each taking `each`: the items of a batch.
    void countDeviceCalls(const std::string& id, bool write, std::uint64_t calls, std::uint64_t failed,
                          std::chrono::nanoseconds each);
    void forget(const std::string& id);

    // The exposition text. `pool` lists the pooled connections now; the
    // figures of identifiers no longer pooled are dropped.
    std::string render(const std::vector<ConnectionState>& pool);

private:
    struct HttpEndpoint {
        std::map<int, std::uint64_t> byStatus;  // under mu_
        Histogram latency;
    };

    std::mutex mu_;
    std::map<std::string, HttpEndpoint, std::less<>> http_;
    std::map<std::string, std::shared_ptr<DeviceStats>, std::less<>> devices_;
};

// A label value as the text format wants it: backslash, double quote and
// line feed escaped.
std::string escapeLabel(std::string_view value);

}  // namespace tarnel::metrics
