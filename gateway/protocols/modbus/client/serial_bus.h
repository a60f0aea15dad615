// One serial port shared by every RTU client on its multi-drop line: the
// port is opened once, exchanges on it run one at a time and keep the
// silence between frames, whichever slave they address. Clients on one
// device path get the same bus while any of them holds it; the port closes
// when the last holder lets go, or after the idle time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "protocols/modbus/client/rtu_framing.h"
#include "transport/link.h"
#include "transport/serial_config.h"
#include "util/bounded_mutex.h"

namespace tarnel::modbus {

class SerialBus {
public:
    struct Acquired {
        std::shared_ptr<SerialBus> bus;
        Error err;
    };

    // The bus of `cfg.device`: the one already held, or a new one, not yet
    // opened. Fails with "serial: unsupported ..." for settings the port
    // cannot take, and when the bus is held with other line settings.
    static Acquired acquire(const transport::SerialConfig& cfg, std::chrono::nanoseconds openTimeout,
                            std::chrono::nanoseconds idle);

    // Opens the port if it is closed; leaves an open port alone.
    Error open();
    // One request and its reply for `slaveId`, after the other exchanges on
    // the line; `written` as for Framing::Send.
    Error exchange(std::uint8_t slaveId, std::chrono::nanoseconds timeout, const Pdu& request, Pdu& reply,
                   bool& written);

    // Held by a driver for the whole of one call (its exchanges and a retry),
    // so that the calls of the slaves on the line take turns.
    BoundedMutex& turn() { return turn_; }

    const transport::SerialConfig& config() const { return cfg_; }
    bool isOpen() const { return link_->isOpen(); }

    SerialBus(transport::SerialConfig cfg, std::chrono::nanoseconds openTimeout, std::chrono::nanoseconds idle);
    SerialBus(const SerialBus&) = delete;
    SerialBus& operator=(const SerialBus&) = delete;

private:
    transport::SerialConfig cfg_;
    std::shared_ptr<transport::Link> link_;
    RtuLine line_;  // guarded by the link's lock
    BoundedMutex turn_;
};

}  // namespace tarnel::modbus
