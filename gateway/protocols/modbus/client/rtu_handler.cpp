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
      link_(transport::Link::make(std::make_unique<transport::SerialStream>(settings_.serial), settings_.timeout,
                                  settings_.idleTimeout)),
      line_{transport::characterTime(settings_.serial), frameGap(settings_.serial)} {}

Error RtuHandler::Connect() { return link_->open(); }

Error RtuHandler::Close() { return link_->close(); }

Error RtuHandler::Send(const Pdu& request, Pdu& reply) {
    return link_->exchange(
        [&](transport::Stream& s) { return rtuExchange(s, line_, settings_.slaveId, settings_.timeout, request, reply); });
}

Error rtuExchange(transport::Stream& s, RtuLine& line, std::uint8_t slaveId, std::chrono::nanoseconds timeout,
                  const Pdu& request, Pdu& reply) {
    std::array<std::uint8_t, rtuframe::kMaxAdu> buf;
    std::size_t n = rtuframe::encode(slaveId, request, buf.data());

    // Keep the line quiet for a frame gap after the last frame, and drop any
    // noise or late answer that came in meanwhile.
    std::this_thread::sleep_until(line.quietFrom);
    s.discardInput();
    if (Error err = s.writeAll({buf.data(), n}, transport::deadlineAfter(timeout))) return err;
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
