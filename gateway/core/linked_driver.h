// What every driver with a lock and a link shares: the lock held across
// each call, the connected flag, the reconnect at the start of the next
// call after a failure, and Close. Each protocol supplies Connect, the
// closing of its connection object and its own texts.
#pragma once

#include <mutex>
#include <string>

#include "core/driver.h"

namespace tarnel {

class LinkedDriver : public Driver {
public:
    Error Close() final;

    // For tests and callers that report on the pool: whether the link is up.
    bool isConnected();

protected:
    struct Texts {
        std::string lostLine;         // logged before a reconnect
        std::string reconnectedLine;  // logged after a successful one
        const char* reconnectFailed;  // prefix of the reconnect error
    };

    // Success at once while connected; otherwise logs the lost line, closes
    // the old connection object, connects anew and logs the reconnected
    // line. Expects mu held (or the driver not yet shared).
    Error ensureConnected();

    virtual Texts texts() const = 0;
    // Whether a request interface from an earlier Connect is in place.
    virtual bool hasClient() const = 0;
    // Closes the connection object if there is one; its error is ignored.
    virtual void closeHandler() = 0;

    std::mutex mu;
    bool connected = false;
};

}  // namespace tarnel
