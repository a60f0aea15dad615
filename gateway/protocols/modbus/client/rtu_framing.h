// Modbus RTU over a serial port: frames with CRC, replies read by the
// length their function code implies, the inter-frame silence kept before
// each request. The port is the bus of its device path, shared with every
// other RTU framing on the same line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "protocols/modbus/client/framing.h"
#include "transport/clock.h"
#include "transport/link.h"
#include "transport/serial_config.h"

namespace tarnel::modbus {

struct RtuSettings {
    transport::SerialConfig serial;
    std::uint8_t slaveId = 1;
    std::chrono::nanoseconds timeout = std::chrono::seconds(5);
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(10);
};

// The timing of one serial line: when it has been quiet long enough for
// the next frame.
struct RtuLine {
    std::chrono::nanoseconds charTime;
    std::chrono::nanoseconds frameGap;
    transport::Clock::time_point quietFrom{};
};

// One request and its reply on an open port: the framing without the link.
// `written`, if given, is set once the whole request has been written.
Error rtuExchange(transport::Stream& s, RtuLine& line, std::uint8_t slaveId, std::chrono::nanoseconds timeout,
                  const Pdu& request, Pdu& reply, bool* written = nullptr);

class SerialBus;

class RtuFraming final : public Framing {
public:
    explicit RtuFraming(RtuSettings settings);

    // Takes the bus of the device, opening the port if no one holds it
    // open; fails when the bus runs with other line settings.
    Error Connect() override;
    // Lets go of the bus: the port closes when no other framing holds it.
    Error Close() override;
    Error Send(const Pdu& request, Pdu& reply, bool& written) override;

    const RtuSettings& settings() const { return settings_; }

    // Silence required between frames: 3.5 character times, and 1.75 ms
    // above 19200 bit/s.
    static std::chrono::nanoseconds frameGap(const transport::SerialConfig& cfg);

    // The bus taken by Connect; empty before it and after Close.
    std::shared_ptr<SerialBus> bus() const;

private:
    RtuSettings settings_;
    mutable std::mutex mu_;           // guards bus_, never held across I/O
    std::shared_ptr<SerialBus> bus_;  // empty until Connect and after Close
};

}  // namespace tarnel::modbus
