// What every driver with a lock and a link shares: the lock (held across
// each call, or only across the reconnect step for a session that takes
// many calls at once), the connected flag, the reconnect at the start of
// the next call after a failure, Connect and Close. Each protocol supplies
// the opening and closing of its link and its own texts.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "core/driver.h"
#include "transport/function_ref.h"
#include "util/bounded_mutex.h"

namespace tarnel {

// One call's patience: when it began and how long it may wait for the
// device. The busy text counts from `began`, so a whole wait reads as the
// whole timeout however long the call took to reach the lock.
struct CallDeadline {
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point until;

    static CallDeadline from(std::chrono::nanoseconds wait) {
        const auto now = std::chrono::steady_clock::now();
        return {now, now + wait};
    }
};

// Takes `mu` into `lock`, waiting until `deadline.until` at most for the
// call that holds it. Past that it fails with "device <name> busy: waited
// <n> ms ...", the name from `device` (asked only then); the caller must
// then send nothing.
Error lockWithin(BoundedMutex& mu, std::unique_lock<BoundedMutex>& lock, const CallDeadline& deadline,
                 transport::FunctionRef<std::string()> device);

class LinkedDriver : public Driver {
public:
    // Opens the link now, under the driver's lock.
    Error Connect() final;
    Error Close() final;

    // For tests and callers that report on the pool: whether the link is up.
    bool isConnected();
    LinkHealth Health() const final { return {connected.load(), reconnects.load()}; }

protected:
    struct Texts {
        std::string lostLine;         // logged before a reconnect
        std::string reconnectedLine;  // logged after a successful one
        const char* reconnectFailed;  // prefix of the reconnect error
    };

    // Takes mu for one read or write, waiting until `deadline.until` at most
    // (the call's start plus callWait()) for a call already in progress on the
    // device. Past that the call fails as busy and must send nothing: a
    // request its client has given up on never reaches the device later.
    // A call whose client has closed its connection fails the same way.
    // `askClient` false skips the client check, for a batch of reads that
    // asked a moment ago.
    Error lockForCall(std::unique_lock<BoundedMutex>& lock, const CallDeadline& deadline, bool askClient = true);

    // Success at once while the link is up; otherwise logs the lost line,
    // closes the old link, connects anew and logs the reconnected line.
    // Expects mu held (or the driver not yet shared).
    Error ensureConnected();

    // For drivers whose calls share one session without holding the lock:
    // takes mu just for the check-and-reconnect step, waiting until
    // `deadline.until` at most for one under way (then failing as busy), and runs `use`
    // under mu once the link is up, to take what the call needs.
    Error ensureConnectedWithin(const CallDeadline& deadline, transport::FunctionRef<void()> use);

    virtual Texts texts() const = 0;
    // How long a call waits for the one ahead of it: the connection's timeout.
    virtual std::chrono::nanoseconds callWait() const = 0;
    // The device as the busy text names it.
    virtual std::string deviceName() const = 0;
    // Opens the link and the protocol's request interface on it. Expects mu
    // held (or the driver not yet shared); `connected` follows its outcome.
    virtual Error connectLink() = 0;
    // Whether the link of an earlier connectLink is in place and usable.
    virtual bool linkUsable() const = 0;
    // Closes the link if there is one; its error is ignored.
    virtual void closeLink() = 0;

    BoundedMutex mu;
    // Written under mu; read without it by Health.
    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> reconnects{0};
};

}  // namespace tarnel
