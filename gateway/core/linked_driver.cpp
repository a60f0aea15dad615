#include "core/linked_driver.h"

#include <fmt/format.h>

#include "core/client_presence.h"
#include "util/log.h"

namespace tarnel {

Error lockWithin(BoundedMutex& mu, std::unique_lock<BoundedMutex>& lock, std::chrono::steady_clock::time_point until,
                 transport::FunctionRef<std::string()> device) {
    lock = std::unique_lock(mu, std::defer_lock);
    if (lock.try_lock()) return {};
    const auto start = std::chrono::steady_clock::now();
    if (lock.try_lock_until(until)) return {};
    // Rounded up: the wait began a moment before `start`, when the caller
    // set `until`, so a whole wait of N ms must not read as N - 1.
    const auto waited = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return Error::failure(fmt::format("device {} busy: waited {} ms for another request to finish; nothing was sent",
                                      device(), waited.count()));
}

Error LinkedDriver::lockForCall(std::unique_lock<BoundedMutex>& lock, std::chrono::steady_clock::time_point until) {
    if (Error err = lockWithin(mu, lock, until, [this] { return deviceName(); })) return err;
    // The wait may have outlasted the client's patience.
    if (!clientStillWaiting()) {
        lock.unlock();
        return Error::failure(std::string(kClientGoneText));
    }
    return {};
}

bool LinkedDriver::isConnected() {
    std::lock_guard lock(mu);
    return connected;
}

Error LinkedDriver::Connect() {
    std::lock_guard lock(mu);
    Error err = connectLink();
    connected = !err;
    return err;
}

Error LinkedDriver::ensureConnected() {
    if (connected && linkUsable()) return {};
    Texts t = texts();
    log::line(t.lostLine);
    closeLink();
    Error err = connectLink();
    connected = !err;
    if (err) return err.wrap(t.reconnectFailed);
    ++reconnects;
    log::line(t.reconnectedLine);
    return {};
}

Error LinkedDriver::ensureConnectedWithin(std::chrono::steady_clock::time_point until,
                                          transport::FunctionRef<void()> use) {
    std::unique_lock<BoundedMutex> lock;
    if (Error err = lockWithin(mu, lock, until, [this] { return deviceName(); })) return err;
    if (Error err = ensureConnected()) return err;
    use();
    return {};
}

Error LinkedDriver::Close() {
    std::lock_guard lock(mu);
    closeLink();
    connected = false;
    return {};
}

}  // namespace tarnel
