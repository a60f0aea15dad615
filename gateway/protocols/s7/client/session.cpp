#include "protocols/s7/client/session.h"

#include <algorithm>
#include <fmt/format.h>

#include "protocols/s7/client/frame_reader.h"
#include "protocols/s7/client/iso_frame.h"
#include "protocols/s7/client/setup_frame.h"
#include "protocols/s7/client/texts.h"

namespace tarnel::s7 {
namespace {

// Sends `request` and receives one reply frame before the deadline.
Error roundTrip(transport::Stream& s, const wire::Bytes& request, std::chrono::nanoseconds timeout,
                std::string_view badLength, wire::Bytes& reply) {
    transport::Deadline deadline = transport::deadlineAfter(timeout);
    if (Error err = s.writeAll(request, deadline)) return err;
    return receiveFrame(s, deadline, badLength, reply);
}

// A job that failed on the wire leaves the stream out of step.
Error dropStream(transport::Stream& s, Error err) {
    s.close();
    return err;
}

}  // namespace

Error isoConnect(transport::Stream& s, std::uint16_t remoteTsap, std::chrono::nanoseconds timeout) {
    wire::Bytes reply;
    if (Error err = roundTrip(s, wire::connectRequest(wire::kLocalTsap, remoteTsap), timeout, text::kInvalidPdu, reply))
        return err;
    wire::ConnectConfirm cc;
    return wire::parseConnectConfirm(reply, cc);
}

Error negotiate(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
                std::uint16_t& pduLength) {
    wire::Bytes reply;
    if (Error err = roundTrip(s, wire::setupRequest(pduRef, wire::kProposedPdu), timeout, text::kNegotiation, reply))
        return err;
    wire::SetupReply setup;
    if (Error err = wire::parseSetupReply(reply, setup)) return err;
    pduLength = setup.pduLength;
    return {};
}

Error readArea(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
               const wire::DbArea& area, std::span<std::uint8_t> into) {
    wire::Bytes reply;
    if (Error err = roundTrip(s, wire::readRequest(pduRef, area), timeout, text::kBadFrame, reply))
        return dropStream(s, err);
    wire::ReadReply parsed;
    if (Error err = wire::parseReadReply(reply, parsed)) {
        // A refused item is a whole, well-formed reply: the stream is in step.
        return reply.size() >= wire::kReadReplyMin ? err : dropStream(s, err);
    }
    if (parsed.data.size() < into.size()) {
        return dropStream(s, Error::failure(fmt::format("s7: read reply carries {} data bytes, {} requested",
                                                        parsed.data.size(), into.size())));
    }
    std::copy_n(parsed.data.begin(), into.size(), into.begin());
    return {};
}

Error writeArea(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
                const wire::DbArea& area, std::span<const std::uint8_t> from) {
    wire::Bytes reply;
    if (Error err = roundTrip(s, wire::writeRequest(pduRef, area, from), timeout, text::kBadFrame, reply))
        return dropStream(s, err);
    wire::WriteReply parsed;
    if (Error err = wire::parseWriteReply(reply, parsed)) {
        return reply.size() == wire::kWriteReplyFrame ? err : dropStream(s, err);
    }
    return {};
}

}  // namespace tarnel::s7
