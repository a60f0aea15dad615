/*
 * Serialises calls on one device with a timed lock and repairs its link when a call next needs it.
 * lockWithin does the waiting for both entry points: lockForCall leaves the lock with the caller,
 * while ensureConnectedWithin holds it just for the reconnect step and the use callback. Connect,
 * ensureConnected and Close set the connected flag under that lock.
 */
#include "core/linked_driver.h"

#include <fmt/format.h>

#include "core/client_presence.h"
#include "util/log.h"

namespace tarnel {

Error lockWithin(BoundedMutex& mu, std::unique_lock<BoundedMutex>& lock, const CallDeadline& deadline,
                 transport::FunctionRef<std::string()> device) {
    lock = std::unique_lock(mu, std::defer_lock);
    // A free device is taken even when the deadline has already passed.
    if (lock.try_lock()) return {};
    if (lock.try_lock_until(deadline.until)) return {};
    // Rounded up, so 1.2 ms reads as 2 ms.
    const auto waited =
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - deadline.began);
    return Error::failure(fmt::format("device {} busy: waited {} ms for another request to finish; nothing was sent",
                                      device(), waited.count()));
}

Error LinkedDriver::lockForCall(std::unique_lock<BoundedMutex>& lock, const CallDeadline& deadline, bool askClient) {
    if (Error err = lockWithin(mu, lock, deadline, [this] { return deviceName(); })) return err;
    // The wait may have outlasted the client's patience.
    if (askClient && !clientStillWaiting()) {
        // The lock object belongs to the caller, so it is released here rather than whenever the
        // caller drops it.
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
    // A failed attempt leaves the flag false, so the next call tries again.
    connected = !err;
    if (err) return err.wrap(t.reconnectFailed);
    ++reconnects;
    log::line(t.reconnectedLine);
    return {};
}

Error LinkedDriver::ensureConnectedWithin(const CallDeadline& deadline, transport::FunctionRef<void()> use) {
    std::unique_lock<BoundedMutex> lock;
    if (Error err = lockWithin(mu, lock, deadline, [this] { return deviceName(); })) return err;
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
