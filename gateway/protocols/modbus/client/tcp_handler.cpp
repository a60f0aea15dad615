/*
 * Carries one Modbus TCP request and its reply over a transport link. Send runs exchange inside
 * the link's own exchange, which supplies the stream; exchange then numbers the request, writes
 * it, and reads until the announced length is in. The frame rules themselves are left to tcpframe.
 */
#include "protocols/modbus/client/tcp_handler.h"

#include <array>
#include <fmt/format.h>

#include "protocols/modbus/client/tcp_frame.h"
#include "transport/tcp_stream.h"

namespace tarnel::modbus {

TcpHandler::TcpHandler(TcpSettings settings)
    : settings_(std::move(settings)),
      link_(transport::Link::make(std::make_unique<transport::TcpStream>(settings_.address), settings_.timeout,
                                  settings_.idleTimeout)) {}

Error TcpHandler::Connect() { return link_->open(); }

Error TcpHandler::Close() { return link_->close(); }

Error TcpHandler::Send(const Pdu& request, Pdu& reply) {
    return link_->exchange([&](transport::Stream& s) { return exchange(s, request, reply); });
}

Error TcpHandler::exchange(transport::Stream& s, const Pdu& request, Pdu& reply) {
    // One deadline spans the write and all reads, so a reply trickling in does not extend the
    // wait.
    transport::Deadline deadline = transport::deadlineAfter(settings_.timeout);
    std::uint16_t tid = ++transactionId_;
    // After 65535 the counter wraps to 0, which is skipped in favour of 1.
    if (tid == 0) tid = transactionId_ = 1;

    std::array<std::uint8_t, tcpframe::kMaxAdu> buf;
    std::size_t n = tcpframe::encode(tid, settings_.unitId, request, buf.data());
    if (Error err = s.writeAll({buf.data(), n}, deadline)) return err;

    // Read the header, then as many bytes as its length announces. A reply
    // usually arrives in one piece; bytes beyond it are stale and dropped.
    std::size_t have = 0;
    std::size_t want = tcpframe::kHeaderSize;
    bool headerChecked = false;
    while (have < want) {
        transport::ReadResult r = s.readSome({buf.data() + have, buf.size() - have}, deadline);
        // Must precede the general error test: once the length is known, decode can name the
        // shortfall, while a close before that returns the stream's error.
        if (r.end == transport::ReadEnd::Closed && headerChecked) break;  // cut short: reported below
        if (r.err) return r.err;
        have += r.got;
        if (!headerChecked && have >= tcpframe::kHeaderSize) {
            std::uint16_t length = 0;
            if (Error err = tcpframe::headerLength(std::span<const std::uint8_t, tcpframe::kHeaderSize>(buf.data(), tcpframe::kHeaderSize), length))
                return err;
            headerChecked = true;
            // Six bytes precede what the length counts, so a length of 6 makes the whole frame 12
            // bytes.
            want = 6 + length;
        }
    }
    // decode demands an exact size match, so surplus bytes would fail a good reply.
    if (have > want) have = want;
    return tcpframe::decode({buf.data(), have}, tid, settings_.unitId, reply);
}

}  // namespace tarnel::modbus
