// The TCP framing: MBAP frames with counting transaction identifiers over
// the transport's link, and the exchange of one frame on an open stream.
#include "protocols/modbus/client/tcp_framing.h"

#include <array>
#include <fmt/format.h>

#include "protocols/modbus/client/tcp_frame.h"
#include "transport/tcp_stream.h"

namespace tarnel::modbus {

TcpFraming::TcpFraming(TcpSettings settings)
    : settings_(std::move(settings)),
      link_(transport::Link::make(std::make_unique<transport::TcpStream>(settings_.address), settings_.timeout,
                                  settings_.idleTimeout)) {}

Error TcpFraming::Connect() { return link_->open(); }

Error TcpFraming::Close() { return link_->close(); }

Error TcpFraming::Send(const Pdu& request, Pdu& reply, bool& written) {
    written = false;
    return link_->exchange([&](transport::Stream& s) {
        std::uint16_t tid = ++transactionId_;
        if (tid == 0) tid = transactionId_ = 1;
        return tcpExchange(s, tid, settings_.unitId, settings_.timeout, request, reply, &written);
    });
}

Error tcpExchange(transport::Stream& s, std::uint16_t tid, std::uint8_t unitId, std::chrono::nanoseconds timeout,
                  const Pdu& request, Pdu& reply, bool* written) {
    transport::Deadline deadline = transport::deadlineAfter(timeout);
    std::array<std::uint8_t, tcpframe::kMaxAdu> buf;
    std::size_t n = tcpframe::encode(tid, unitId, request, buf.data());
    if (Error err = s.writeAll({buf.data(), n}, deadline)) return err;
    if (written) *written = true;

    // Read the header, then as many bytes as its length announces. A reply
    // usually arrives in one piece; bytes beyond it are stale and dropped.
    std::size_t have = 0;
    std::size_t want = tcpframe::kHeaderSize;
    bool headerChecked = false;
    while (have < want) {
        transport::ReadResult r = s.readSome({buf.data() + have, buf.size() - have}, deadline);
        if (r.end == transport::ReadEnd::Closed && headerChecked) break;  // cut short: reported below
        if (r.err) return r.err;
        have += r.got;
        if (!headerChecked && have >= tcpframe::kHeaderSize) {
            std::uint16_t length = 0;
            if (Error err = tcpframe::headerLength(std::span<const std::uint8_t, tcpframe::kHeaderSize>(buf.data(), tcpframe::kHeaderSize), length))
                return err;
            headerChecked = true;
            want = 6 + length;
        }
    }
    if (have > want) have = want;
    return tcpframe::decode({buf.data(), have}, tid, unitId, reply);
}

}  // namespace tarnel::modbus
