#include "protocols/modbus/client/rtu_handler.h"

#include <array>
#include <thread>

#include "protocols/modbus/client/rtu_frame.h"
#include "transport/serial_stream.h"

namespace tarnel::modbus {

using namespace std::chrono_literals;

std::chrono::nanoseconds RtuHandler::frameGap(const transport::SerialConfig& cfg) {
    if (cfg.baudRate > 19200) return 1750us;
    return transport::characterTime(cfg) * 7 / 2;
}

RtuHandler::RtuHandler(RtuSettings settings)
    : settings_(std::move(settings)),
      charTime_(transport::characterTime(settings_.serial)),
      frameGap_(frameGap(settings_.serial)),
      link_(transport::Link::make(std::make_unique<transport::SerialStream>(settings_.serial), settings_.timeout,
                                  settings_.idleTimeout)) {}

Error RtuHandler::Connect() { return link_->open(); }

Error RtuHandler::Close() { return link_->close(); }

Error RtuHandler::Send(const Pdu& request, Pdu& reply) {
    return link_->exchange([&](transport::Stream& s) { return exchange(s, request, reply); });
}

Error RtuHandler::exchange(transport::Stream& s, const Pdu& request, Pdu& reply) {
    std::array<std::uint8_t, rtuframe::kMaxAdu> buf;
    std::size_t n = rtuframe::encode(settings_.slaveId, request, buf.data());

    // Keep the line quiet for a frame gap after the last frame, and drop any
    // noise or late answer that came in meanwhile.
    std::this_thread::sleep_until(lineQuietFrom_);
    s.discardInput();
    if (Error err = s.writeAll({buf.data(), n}, transport::deadlineAfter(settings_.timeout))) return err;
    lineQuietFrom_ = transport::Clock::now() + charTime_ * static_cast<long>(n) + frameGap_;

    // Each wait for reply bytes is bounded by the timeout; the reply's
    // length follows from its first three bytes. A reply of no known shape
    // ends with the line falling silent.
    std::size_t have = 0;
    std::size_t want = 3;
    bool lengthKnown = false;
    bool untilSilence = false;
    while (have < want) {
        auto wait = untilSilence ? std::max<std::chrono::nanoseconds>(frameGap_, 5ms) : settings_.timeout;
        transport::ReadResult r = s.readSome({buf.data() + have, buf.size() - have}, transport::deadlineAfter(wait));
        if (r.err) {
            if (untilSilence && r.end == transport::ReadEnd::TimedOut) break;
            if (have == 0 || r.end == transport::ReadEnd::Failed) return r.err;
            break;  // a short frame: the checks below name what is wrong
        }
        have += r.got;
        lineQuietFrom_ = transport::Clock::now() + frameGap_;
        if (!lengthKnown && have >= 3) {
            lengthKnown = true;
            std::size_t e = rtuframe::expectedLength({buf.data(), have});
            untilSilence = e == rtuframe::kUnknownLength;
            want = untilSilence ? buf.size() : std::min(e, buf.size());
        }
    }
    if (have > want) have = want;
    return rtuframe::decode({buf.data(), have}, settings_.slaveId, reply);
}

}  // namespace tarnel::modbus
