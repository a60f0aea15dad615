#include "protocols/s7/client/session.h"

#include <algorithm>

#include "protocols/s7/client/frame_reader.h"
#include "protocols/s7/client/iso_frame.h"
#include "protocols/s7/client/setup_frame.h"
#include "protocols/s7/client/texts.h"

namespace tarnel::s7 {
namespace {

// Sends `request` and receives one reply frame of at most `pduLength`
// (S7 header onwards) before the deadline.
Error roundTrip(transport::Stream& s, const wire::Bytes& request, std::chrono::nanoseconds timeout,
                std::string_view badLength, std::uint16_t pduLength, wire::Bytes& reply) {
    transport::Deadline deadline = transport::deadlineAfter(timeout);
    if (Error err = s.writeAll(request, deadline)) return err;
    return receiveFrame(s, deadline, badLength, pduLength, reply);
}

// A job that failed on the wire leaves the stream out of step.
Error dropStream(transport::Stream& s, Error err) {
    s.close();
    return err;
}

}  // namespace

Error isoConnect(transport::Stream& s, std::uint16_t remoteTsap, std::chrono::nanoseconds timeout) {
    wire::Bytes reply;
    if (Error err = roundTrip(s, wire::connectRequest(wire::kLocalTsap, remoteTsap), timeout, text::kInvalidPdu,
                              wire::kProposedPdu, reply))
        return err;
    wire::ConnectConfirm cc;
    return wire::parseConnectConfirm(reply, cc);
}

Error negotiate(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
                std::uint16_t& pduLength) {
    wire::Bytes reply;
    if (Error err = roundTrip(s, wire::setupRequest(pduRef, wire::kProposedPdu), timeout, text::kNegotiation,
                              wire::kProposedPdu, reply))
        return err;
    wire::SetupReply setup;
    if (Error err = wire::parseSetupReply(reply, setup)) return err;
    if (setup.pduLength < wire::kMinPdu) return text::pduTooSmall(setup.pduLength, wire::kMinPdu);
    pduLength = setup.pduLength;
    return {};
}

Error readArea(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
               const wire::DbArea& area, std::span<std::uint8_t> into, std::uint16_t pduLength) {
    if (!wire::readFits(area.count, pduLength)) return wire::tooLarge(area.count, pduLength);
    wire::Bytes reply;
    if (Error err = roundTrip(s, wire::readRequest(pduRef, area), timeout, text::kBadFrame, pduLength, reply))
        return dropStream(s, err);
    wire::ReadReply parsed;
    Error refused = wire::parseReadReply(reply, parsed);
    if (reply.size() < wire::kReadReplyMin) return dropStream(s, refused);
    if (Error err = wire::checkReference(parsed.pduRef, pduRef)) return dropStream(s, err);
    // A refused item is a whole, well-formed reply: the stream is in step.
    if (refused) return refused;
    if (Error err = wire::checkReadData(reply, into.size())) return dropStream(s, err);
    std::copy_n(parsed.data.begin(), into.size(), into.begin());
    return {};
}

Error writeArea(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
                const wire::DbArea& area, std::span<const std::uint8_t> from, std::uint16_t pduLength) {
    if (!wire::writeFits(area.count, pduLength)) return wire::tooLarge(area.count, pduLength);
    wire::Bytes reply;
    if (Error err = roundTrip(s, wire::writeRequest(pduRef, area, from), timeout, text::kBadFrame, pduLength, reply))
        return dropStream(s, err);
    wire::WriteReply parsed;
    Error refused = wire::parseWriteReply(reply, parsed);
    if (reply.size() != wire::kWriteReplyFrame) return dropStream(s, refused);
    if (Error err = wire::checkReference(parsed.pduRef, pduRef)) return dropStream(s, err);
    return refused;
}

}  // namespace tarnel::s7
