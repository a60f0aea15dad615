// The RTU framing: the bus of the device taken and let go, the frame gap,
// and the exchange of one CRC frame on an open port.
#include "protocols/modbus/client/rtu_framing.h"

#include <array>
#include <thread>

#include "protocols/modbus/client/rtu_frame.h"
#include "protocols/modbus/client/serial_bus.h"

namespace tarnel::modbus {

using namespace std::chrono_literals;

std::chrono::nanoseconds RtuFraming::frameGap(const transport::SerialConfig& cfg) {
    if (cfg.baudRate > 19200) return 1750us;
    return transport::characterTime(cfg) * 7 / 2;
}

RtuFraming::RtuFraming(RtuSettings settings) : settings_(std::move(settings)) {}

Error RtuFraming::Connect() {
    SerialBus::Acquired a = SerialBus::acquire(settings_.serial, settings_.timeout, settings_.idleTimeout);
    if (a.err) return a.err;
    if (Error err = a.bus->open()) return err;
    std::shared_ptr<SerialBus> old;  // dropped after the lock: it may be the port's last holder
    std::lock_guard lock(mu_);
    old = std::exchange(bus_, std::move(a.bus));
    return {};
}

Error RtuFraming::Close() {
    std::shared_ptr<SerialBus> old;
    {
        std::lock_guard lock(mu_);
        old = std::move(bus_);
    }
    return {};
}

std::shared_ptr<SerialBus> RtuFraming::bus() const {
    std::lock_guard lock(mu_);
    return bus_;
}

Error RtuFraming::Send(const Pdu& request, Pdu& reply, bool& written) {
    written = false;
    std::shared_ptr<SerialBus> b = bus();
    if (!b) {
        // Used after Close: take the bus again, as a closed link reopens.
        SerialBus::Acquired a = SerialBus::acquire(settings_.serial, settings_.timeout, settings_.idleTimeout);
        if (a.err) return a.err;
        b = a.bus;
        std::lock_guard lock(mu_);
        if (!bus_) bus_ = b;
    }
    return b->exchange(settings_.slaveId, settings_.timeout, request, reply, written);
}

Error rtuExchange(transport::Stream& s, RtuLine& line, std::uint8_t slaveId, std::chrono::nanoseconds timeout,
                  const Pdu& request, Pdu& reply, bool* written) {
    std::array<std::uint8_t, rtuframe::kMaxAdu> buf;
    std::size_t n = rtuframe::encode(slaveId, request, buf.data());

    // Keep the line quiet for a frame gap after the last frame, and drop any
    // noise or late answer that came in meanwhile.
    std::this_thread::sleep_until(line.quietFrom);
    s.discardInput();
    if (Error err = s.writeAll({buf.data(), n}, transport::deadlineAfter(timeout))) return err;
    if (written) *written = true;
    line.quietFrom = transport::Clock::now() + line.charTime * static_cast<long>(n) + line.frameGap;

    // Each wait for reply bytes is bounded by the timeout; the reply's
    // length follows from its first three bytes. A reply of no known shape
    // ends with the line falling silent.
    std::size_t have = 0;
    std::size_t want = 3;
    bool lengthKnown = false;
    bool untilSilence = false;
    while (have < want) {
        auto wait = untilSilence ? std::max<std::chrono::nanoseconds>(line.frameGap, 5ms) : timeout;
        transport::ReadResult r = s.readSome({buf.data() + have, buf.size() - have}, transport::deadlineAfter(wait));
        if (r.err) {
            if (untilSilence && r.end == transport::ReadEnd::TimedOut) break;
            if (have == 0 || r.end == transport::ReadEnd::Failed) return r.err;
            break;  // a short frame: the checks below name what is wrong
        }
        have += r.got;
        line.quietFrom = transport::Clock::now() + line.frameGap;
        if (!lengthKnown && have >= 3) {
            lengthKnown = true;
            std::size_t e = rtuframe::expectedLength({buf.data(), have});
            untilSilence = e == rtuframe::kUnknownLength;
            want = untilSilence ? buf.size() : std::min(e, buf.size());
        }
    }
    if (have > want) have = want;
    return rtuframe::decode({buf.data(), have}, slaveId, reply);
}

}  // namespace tarnel::modbus
