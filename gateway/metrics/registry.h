// What /metrics reports: HTTP requests by endpoint and status with their
// latency, and per pooled connection its reads, writes, failures and device
// round trips. Every label set is bounded: endpoints are the routes (other
// paths count as "other"), connection identifiers those in the pool.
// The same figures, with the last failure's text and the percentiles of the
// recent round trips, make the report of /connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/histogram.h"
#include "metrics/recent_round_trips.h"

namespace tarnel::metrics {

// One pooled connection's figures.
struct DeviceStats {
    std::int64_t createdUnixMs = 0;  // when the figures were first made
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> failures{0};
    std::atomic<std::int64_t> lastSuccessUnixMs{0};  // 0: never
    Histogram roundTrip;
    RecentRoundTrips recent;

    // The last failure: its text and time (0: none yet).
    void noteFailure(std::string_view text, std::int64_t unixMs);
    std::pair<std::string, std::int64_t> lastFailure() const;

private:
    mutable std::mutex failureMu_;
    std::string lastError_;
    std::int64_t lastErrorUnixMs_ = 0;
};

// What the pool knows of a connection when /metrics is rendered.
struct ConnectionState {
    std::string id;
    bool connected = false;
    std::uint64_t reconnects = 0;
};

// One pooled connection as /connections reports it. Times are Unix
// milliseconds, 0 for never.
struct ConnectionReport {
    std::string id;
    bool connected = false;
    std::uint64_t reconnects = 0;
    std::int64_t createdUnixMs = 0;
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t failures = 0;
    std::int64_t lastSuccessUnixMs = 0;
    std::string lastError;
    std::int64_t lastErrorUnixMs = 0;
    std::optional<RecentRoundTrips::Percentiles> roundTrip;  // none before the first call
};

class Registry {
public:
    // The routes served; other paths are counted under "other".
    explicit Registry(std::set<std::string, std::less<>> endpoints);

    void countRequest(std::string_view path, int status, std::chrono::nanoseconds took);

    // The figures of `id`, made on first use (a connect makes them, so
    // their making is the connection's creation).
    std::shared_ptr<DeviceStats> device(const std::string& id);
    // Records one read or write of `id`: its duration and outcome, with the
    // failure's text when it failed.
    void countDeviceCall(const std::string& id, bool write, bool ok, std::chrono::nanoseconds took,
                         std::string_view failure = {});
    // Records `calls` reads or writes of `id` at once, `failed` of them
    // failed (`failure` the text of the last), each taking `each`: the
    // items of a batch. The histogram counts each item; the recent round
    // trips count the batch once, with its whole time.
    void countDeviceCalls(const std::string& id, bool write, std::uint64_t calls, std::uint64_t failed,
                          std::chrono::nanoseconds each, std::string_view failure = {});
    void forget(const std::string& id);

    // The report of every connection in `pool`, in its order; as render,
    // it drops the figures of identifiers no longer pooled.
    std::vector<ConnectionReport> report(const std::vector<ConnectionState>& pool);

    // The exposition text. `pool` lists the pooled connections now; the
    // figures of identifiers no longer pooled are dropped.
    std::string render(const std::vector<ConnectionState>& pool);

private:
    // Keeps the figures of the pooled identifiers only; under mu_.
    void keepPooled(const std::vector<ConnectionState>& pool);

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
