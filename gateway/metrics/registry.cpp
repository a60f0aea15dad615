/*
 * Gathers request and device-call figures and turns them into Prometheus text or per-connection
 * reports. The counting methods find an entry under mu_; device figures are then updated through a
 * shared pointer after mu_ is released, by atomics and the figures' own locks. Both report and
 * render first cut devices_ down to the pool list they are given, which also creates missing
 * entries, so their later lookups by identifier find figures.
 */
#include "metrics/registry.h"

#include <tuple>

#include <fmt/format.h>

namespace tarnel::metrics {
namespace {

constexpr std::string_view kOther = "other";

// `labels` must be non-empty and already escaped, since the le label is appended after a comma.
// The snapshot is already cumulative: with observations of 3 ms and 20 ms, le=0.0025 prints 0,
// le=0.005 and le=0.01 print 1, and le=0.025 and above print 2.
void histogramLines(std::string& out, std::string_view name, const std::string& labels, const Histogram& h) {
    const Histogram::Snapshot s = h.snapshot();
    for (std::size_t i = 0; i < Histogram::kBounds.size(); ++i)
        out += fmt::format("{}_bucket{{{},le=\"{}\"}} {}\n", name, labels, Histogram::kBounds[i], s.cumulative[i]);
    out += fmt::format("{}_bucket{{{},le=\"+Inf\"}} {}\n", name, labels, s.cumulative.back());
    out += fmt::format("{}_sum{{{}}} {}\n", name, labels, s.sumSeconds);
    // Taken from the same snapshot element as the +Inf bucket, so the two agree even while other
    // threads observe.
    out += fmt::format("{}_count{{{}}} {}\n", name, labels, s.cumulative.back());
}

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A connection's figures, made now.
std::shared_ptr<DeviceStats> newStats() {
    auto stats = std::make_shared<DeviceStats>();
    // Set before the pointer is shared and not written again here, which lets report read this
    // plain field without a lock.
    stats->createdUnixMs = nowUnixMs();
    return stats;
}

void head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

// Text and time change under one lock, so lastFailure cannot return the text of one failure with
// the time of another.
void DeviceStats::noteFailure(std::string_view text, std::int64_t unixMs) {
    std::lock_guard lock(failureMu_);
    lastError_.assign(text);
    lastErrorUnixMs_ = unixMs;
}

std::pair<std::string, std::int64_t> DeviceStats::lastFailure() const {
    std::lock_guard lock(failureMu_);
    return {lastError_, lastErrorUnixMs_};
}

std::string escapeLabel(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Each input character is looked at once, so the backslashes added here are not escaped
        // again.
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

Registry::Registry(std::set<std::string, std::less<>> endpoints) {
    for (const std::string& e : endpoints) http_[e];
    // countRequest dereferences its lookup of this entry unchecked, so it must exist before the
    // first request is counted.
    http_[std::string(kOther)];
}

void Registry::countRequest(std::string_view path, int status, std::chrono::nanoseconds took) {
    std::lock_guard lock(mu_);
    auto it = http_.find(path);
    if (it == http_.end()) it = http_.find(kOther);
    ++it->second.byStatus[status];
    it->second.latency.observe(took);
}

// The caller shares ownership, so it may go on updating figures that forget or keepPooled has
// removed meanwhile; those updates then no longer show in any output.
std::shared_ptr<DeviceStats> Registry::device(const std::string& id) {
    std::lock_guard lock(mu_);
    auto& slot = devices_[id];
    if (!slot) slot = newStats();
    return slot;
}

void Registry::countDeviceCall(const std::string& id, bool write, bool ok, std::chrono::nanoseconds took,
                               std::string_view failure) {
    countDeviceCalls(id, write, 1, ok ? 0 : 1, took, failure);
}

// For 20 reads of 2 ms with 3 failed: reads grows by 20, the 0.0025 bucket by 20, failures by 3,
// and the recent ring gets a single entry of 40 ms.
void Registry::countDeviceCalls(const std::string& id, bool write, std::uint64_t calls, std::uint64_t failed,
                                std::chrono::nanoseconds each, std::string_view failure) {
    std::shared_ptr<DeviceStats> d = device(id);
    (write ? d->writes : d->reads).fetch_add(calls, std::memory_order_relaxed);
    d->roundTrip.observe(each, calls);
    d->recent.add(each * static_cast<std::int64_t>(calls));
    const std::int64_t now = nowUnixMs();
    if (failed > 0) {
        d->failures.fetch_add(failed, std::memory_order_relaxed);
        d->noteFailure(failure, now);
    }
    // A partly failed batch still counts as a success, so both times can be set by one call, to
    // the same instant.
    if (failed == calls) return;
    d->lastSuccessUnixMs.store(now, std::memory_order_relaxed);
}

void Registry::keepPooled(const std::vector<ConnectionState>& pool) {
    // Figures of identifiers that left the pool are dropped here, so the
    // label sets never outgrow the pool.
    std::map<std::string, std::shared_ptr<DeviceStats>, std::less<>> kept;
    for (const ConnectionState& c : pool) {
        auto it = devices_.find(c.id);
        // The pointer is copied, not moved, so an identifier listed twice still finds its figures
        // the second time.
        kept[c.id] = it != devices_.end() ? it->second : newStats();
    }
    devices_ = std::move(kept);
}

std::vector<ConnectionReport> Registry::report(const std::vector<ConnectionState>& pool) {
    std::vector<std::shared_ptr<DeviceStats>> stats;
    {
        std::lock_guard lock(mu_);
        keepPooled(pool);
        // Holding the pointers lets the rest run without mu_, so copying texts and sorting
        // durations does not hold up the counting threads. The entry at index i belongs to
        // pool[i].
        for (const ConnectionState& c : pool) stats.push_back(devices_[c.id]);
    }
    std::vector<ConnectionReport> out;
    out.reserve(pool.size());
    for (std::size_t i = 0; i < pool.size(); ++i) {
        const DeviceStats& d = *stats[i];
        ConnectionReport r;
        r.id = pool[i].id;
        r.connected = pool[i].connected;
        r.reconnects = pool[i].reconnects;
        r.createdUnixMs = d.createdUnixMs;
        r.reads = d.reads.load(std::memory_order_relaxed);
        r.writes = d.writes.load(std::memory_order_relaxed);
        r.failures = d.failures.load(std::memory_order_relaxed);
        r.lastSuccessUnixMs = d.lastSuccessUnixMs.load(std::memory_order_relaxed);
        std::tie(r.lastError, r.lastErrorUnixMs) = d.lastFailure();
        r.roundTrip = d.recent.percentiles();
        out.push_back(std::move(r));
    }
    return out;
}

// A later device call for this identifier starts again from zero, with a new creation time.
void Registry::forget(const std::string& id) {
    std::lock_guard lock(mu_);
    devices_.erase(id);
}

std::string Registry::render(const std::vector<ConnectionState>& pool) {
    std::string out;
    std::lock_guard lock(mu_);

    head(out, "tarnel_http_requests_total", "counter", "HTTP requests answered, by endpoint and status.");
    // An endpoint without requests prints no line here, yet its histogram below appears with
    // zeros.
    for (const auto& [endpoint, e] : http_)
        for (const auto& [status, n] : e.byStatus)
            out += fmt::format("tarnel_http_requests_total{{endpoint=\"{}\",status=\"{}\"}} {}\n",
                               escapeLabel(endpoint), status, n);
    head(out, "tarnel_http_request_duration_seconds", "histogram",
         "Time from a request's arrival to its answer, by endpoint.");
    for (const auto& [endpoint, e] : http_)
        histogramLines(out, "tarnel_http_request_duration_seconds", fmt::format("endpoint=\"{}\"", escapeLabel(endpoint)),
                       e.latency);

    head(out, "tarnel_pool_connections", "gauge", "Device connections in the pool.");
    out += fmt::format("tarnel_pool_connections {}\n", pool.size());

    // Has to come before the loops below: they dereference devices_[c.id], which for an unknown
    // identifier would insert a null pointer.
    keepPooled(pool);

    using Read = std::string (*)(const ConnectionState&, const DeviceStats&);
    struct Family {
        const char* name;
        const char* type;
        const char* help;
        Read value;
    };
    static const Family families[] = {
        {"tarnel_device_reads_total", "counter", "Reads through the connection.",
         [](const ConnectionState&, const DeviceStats& d) { return std::to_string(d.reads.load()); }},
        {"tarnel_device_writes_total", "counter", "Writes through the connection.",
         [](const ConnectionState&, const DeviceStats& d) { return std::to_string(d.writes.load()); }},
        {"tarnel_device_failures_total", "counter", "Reads and writes that failed.",
         [](const ConnectionState&, const DeviceStats& d) { return std::to_string(d.failures.load()); }},
        {"tarnel_device_reconnects_total", "counter", "Times the driver re-established its link.",
         [](const ConnectionState& c, const DeviceStats&) { return std::to_string(c.reconnects); }},
        {"tarnel_device_connected", "gauge", "1 while the driver's link is up, else 0.",
         [](const ConnectionState& c, const DeviceStats&) { return std::string(c.connected ? "1" : "0"); }},
        {"tarnel_device_last_success_timestamp_seconds", "gauge",
         "Unix time of the last successful read or write; 0 before the first.",
         [](const ConnectionState&, const DeviceStats& d) {
             // Dividing as double keeps the milliseconds: 1500 becomes 1.5.
             return fmt::format("{}", static_cast<double>(d.lastSuccessUnixMs.load()) / 1000.0);
         }},
    };
    // Families form the outer loop because the text format wants all samples of a metric together
    // under its HELP and TYPE lines.
    for (const Family& f : families) {
        head(out, f.name, f.type, f.help);
        for (const ConnectionState& c : pool)
            out += fmt::format("{}{{connection_id=\"{}\"}} {}\n", f.name, escapeLabel(c.id), f.value(c, *devices_[c.id]));
    }
    head(out, "tarnel_device_roundtrip_seconds", "histogram", "Duration of each read and write, device round trips included.");
    for (const ConnectionState& c : pool)
        histogramLines(out, "tarnel_device_roundtrip_seconds", fmt::format("connection_id=\"{}\"", escapeLabel(c.id)),
                       devices_[c.id]->roundTrip);
    return out;
}

}  // namespace tarnel::metrics
