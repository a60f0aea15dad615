/*
 * Scans one device on a fixed time grid and runs the writes asked for by commands. start() begins
 * a chain: scan() connects if there is no connectionId_, readAll() reads the addresses, finish()
 * hands over the result and scheduleNext() sets the timer for the next round. As the timer is set
 * when a scan has finished, scans do not overlap. stop() does not wait for calls under way;
 * finish() drops their results.
 */
#include "edge/node/device_link.h"

#include "edge/node/clock.h"

namespace tarnel::edge {

DeviceLink::DeviceLink(boost::asio::io_context& io, const GatewayTarget& gateway, const DeviceSettings& device,
                       const std::vector<std::string>& addresses, std::function<void(ScanResult)> onScan)
    : client_(io, gateway), device_(device), addresses_(addresses), onScan_(std::move(onScan)),
      timer_(io) {}

void DeviceLink::start() {
    tick_ = std::chrono::steady_clock::now();
    scan();
}

void DeviceLink::stop() {
    stopped_ = true;
    timer_.cancel();
}

void DeviceLink::scheduleNext() {
    if (stopped_) return;
    const auto now = std::chrono::steady_clock::now();
    tick_ += device_.interval;
    // With a 1000 ms interval and the last tick at 0, a scan ending at 2500 first gives 1000, then
    // behind = 1500 / 1000 + 1 = 2, so the next tick is 3000.
    if (tick_ <= now) {
        // Overran: the next tick still to come, on the same grid.
        const auto behind = (now - tick_) / device_.interval + 1;
        tick_ += behind * device_.interval;
    }
    timer_.expires_at(tick_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !stopped_) scan();
    });
}

void DeviceLink::scan() {
    if (!connectionId_.empty()) {
        // A kept id may be unknown to the gateway by now, so one reconnect is allowed; after a new
        // connect below it is not, which prevents an endless loop.
        readAll(true);
        return;
    }
    client_.connect(device_.connectBody, [this](ConnectOutcome c) {
        if (c.error.status != CallStatus::ok) {
            finish({false, "connect: " + c.error.text, {}, nowMs()});
            return;
        }
        connectionId_ = std::move(c.connectionId);
        readAll(false);
    });
}

void DeviceLink::readAll(bool mayReconnect) {
    client_.readMany(connectionId_, addresses_, [this, mayReconnect](ReadOutcome r) {
        const std::uint64_t at = nowMs();
        if (r.error.status == CallStatus::unknownId) {
            // The gateway dropped the pooled connection: connect again.
            connectionId_.clear();
            if (mayReconnect) {
                scan();
                return;
            }
        }
        if (r.error.status != CallStatus::ok) {
            finish({false, "read: " + r.error.text, {}, at});
            return;
        }
        bool any = false;
        // One good item is enough; a device whose items all failed counts as not reached.
        for (const ReadItem& item : r.items) any = any || item.error.empty();
        if (!any) {
            finish({false, r.items.empty() ? "read: no answer" : r.items.front().error, {}, at});
            return;
        }
        finish({true, {}, std::move(r.items), at});
    });
}

void DeviceLink::finish(ScanResult result) {
    if (stopped_) return;
    onScan_(std::move(result));
    scheduleNext();
}

void DeviceLink::writeThenRead(std::vector<WriteRequestItem> writes, std::vector<std::string> readBack,
                               std::function<void(WriteOutcome, ReadOutcome)> done) {
    if (connectionId_.empty()) {
        WriteOutcome w;
        w.error = {CallStatus::unreachable, 0, "the device has no gateway connection"};
        // Here done runs before this call returns.
        done(std::move(w), {});
        return;
    }
    // The read is queued right behind the write, so no scan comes between.
    auto written = std::make_shared<WriteOutcome>();
    // The write's outcome is held until the read answers, so that done gets both at once.
    client_.writeMany(connectionId_, writes, [written](WriteOutcome w) { *written = std::move(w); });
    client_.readMany(connectionId_, readBack, [written, done = std::move(done)](ReadOutcome r) {
        done(std::move(*written), std::move(r));
    });
}

}  // namespace tarnel::edge
