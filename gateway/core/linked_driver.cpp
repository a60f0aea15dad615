#include "core/linked_driver.h"

#include "util/log.h"

namespace tarnel {

bool LinkedDriver::isConnected() {
    std::lock_guard lock(mu);
    return connected;
}

Error LinkedDriver::ensureConnected() {
    if (connected && hasClient()) return {};
    Texts t = texts();
    log::line(t.lostLine);
    closeHandler();
    if (Error err = Connect()) return err.wrap(t.reconnectFailed);
    log::line(t.reconnectedLine);
    return {};
}

Error LinkedDriver::Close() {
    std::lock_guard lock(mu);
    closeHandler();
    connected = false;
    return {};
}

}  // namespace tarnel
