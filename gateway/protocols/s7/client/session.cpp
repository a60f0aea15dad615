/*
 * Runs single exchanges on an open stream: build a request, send it, receive one reply, check it
 * against the job and hand out the bytes or return codes. A new connection needs isoConnect first,
 * then negotiate, whose PDU length is then passed to the data jobs. readArea and writeArea wrap
 * readOne and writeOne, to which readItems and writeItems also turn for one item. The helpers keep
 * two kinds of failure apart: the return value means the job itself failed, while refused holds
 * the controller's answer for one item.
 */
#include "protocols/s7/client/session.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "protocols/s7/client/frame_reader.h"
#include "protocols/s7/client/iso_frame.h"
#include "protocols/s7/client/items_frame.h"
#include "protocols/s7/client/setup_frame.h"
#include "protocols/s7/client/texts.h"

namespace tarnel::s7 {
namespace {

// Sends `request` and receives one reply frame of at most `pduLength`
// (S7 header onwards) before the deadline.
Error roundTrip(transport::Stream& s, const wire::Bytes& request, std::chrono::nanoseconds timeout,
                std::string_view badLength, std::uint16_t pduLength, wire::Bytes& reply) {
    // Fixed once, before sending: time spent in writeAll is taken from what is left for the reply,
    // so a slow send cannot double the timeout.
    transport::Deadline deadline = transport::deadlineAfter(timeout);
    if (Error err = s.writeAll(request, deadline)) return err;
    return receiveFrame(s, deadline, badLength, pduLength, reply);
}

// A job that failed on the wire leaves the stream out of step.
Error dropStream(transport::Stream& s, Error err) {
    // After a timeout or a bad frame the rest of that reply may still arrive; on an open stream
    // the next job would read it as its own answer.
    s.close();
    return err;
}

// The single-item jobs. A refused item leaves the stream in step: its error
// goes to `refused` and the job itself succeeds.
Error readOne(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout, const wire::DbArea& area,
              std::span<std::uint8_t> into, std::uint16_t pduLength, Error& refused) {
    refused = {};
    // Checked before anything is sent, so this failure leaves the stream open and in step.
    if (!wire::readFits(area.count, pduLength)) return wire::tooLarge(area.count, pduLength);
    wire::Bytes reply;
    if (Error err = roundTrip(s, wire::readRequest(pduRef, area), timeout, text::kBadFrame, pduLength, reply))
        return dropStream(s, err);
    wire::ReadReply parsed;
    // The error may stand for a frame too short to hold an item or for an item the controller
    // refused; the length test below tells the two apart.
    refused = wire::parseReadReply(reply, parsed);
    // The parse error becomes the job's own error and refused is emptied, so the caller never gets
    // one failure in both places.
    if (reply.size() < wire::kReadReplyMin) return dropStream(s, std::exchange(refused, {}));
    // Must come before refused is honoured: a refusal carrying another job's reference says
    // nothing about this item.
    if (Error err = wire::checkReference(parsed.pduRef, pduRef)) {
        refused = {};
        return dropStream(s, err);
    }
    // A refused item is a whole, well-formed reply: the stream is in step.
    if (refused) return {};
    // Nothing is copied until the reply is known to carry exactly into.size() bytes, so a failed
    // read leaves the caller's buffer as it was.
    if (Error err = wire::checkReadData(reply, into.size())) return dropStream(s, err);
    std::copy_n(parsed.data.begin(), into.size(), into.begin());
    return {};
}

Error writeOne(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout, const wire::DbArea& area,
               std::span<const std::uint8_t> from, std::uint16_t pduLength, Error& refused) {
    refused = {};
    if (!wire::writeFits(area.count, pduLength)) return wire::tooLarge(area.count, pduLength);
    wire::Bytes reply;
    if (Error err = roundTrip(s, wire::writeRequest(pduRef, area, from), timeout, text::kBadFrame, pduLength, reply))
        return dropStream(s, err);
    wire::WriteReply parsed;
    refused = wire::parseWriteReply(reply, parsed);
    // A write acknowledgement has one fixed size, so a longer frame is as much a failure as a
    // shorter one, unlike the minimum tested in readOne.
    if (reply.size() != wire::kWriteReplyFrame) return dropStream(s, std::exchange(refused, {}));
    if (Error err = wire::checkReference(parsed.pduRef, pduRef)) {
        refused = {};
        return dropStream(s, err);
    }
    // Success here means only that the exchange was completed; refused may still hold the
    // controller's refusal of the item.
    return {};
}

}  // namespace

Error isoConnect(transport::Stream& s, std::uint16_t remoteTsap, std::chrono::nanoseconds timeout) {
    wire::Bytes reply;
    // No PDU length is agreed yet, so the proposed one bounds the reply. On failure the stream is
    // not closed here, which leaves that to the caller, as in negotiate.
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
    // Tested before pduLength is assigned, so the caller's value changes only when the whole
    // negotiation succeeds.
    if (setup.pduLength < wire::kMinPdu) return text::pduTooSmall(setup.pduLength, wire::kMinPdu);
    pduLength = setup.pduLength;
    return {};
}

Error readArea(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
               const wire::DbArea& area, std::span<std::uint8_t> into, std::uint16_t pduLength) {
    Error refused;
    if (Error err = readOne(s, pduRef, timeout, area, into, pduLength, refused)) return err;
    // Both outcomes fold into one error here. A caller that must know whether the stream is still
    // usable cannot tell from this value alone; readItems keeps them apart.
    return refused;
}

Error writeArea(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
                const wire::DbArea& area, std::span<const std::uint8_t> from, std::uint16_t pduLength) {
    Error refused;
    if (Error err = writeOne(s, pduRef, timeout, area, from, pduLength, refused)) return err;
    return refused;
}

// into and refused need an entry for every area, and into[i] must be areas[i].count bytes long:
// the parser checks the reply against areas, while the copy below goes by the buffer's size.
Error readItems(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
                std::span<const wire::DbArea> areas, std::span<const std::span<std::uint8_t>> into,
                std::span<Error> refused, std::uint16_t pduLength) {
    if (areas.size() == 1) return readOne(s, pduRef, timeout, areas[0], into[0], pduLength, refused[0]);
    if (!wire::readJobFits(areas, pduLength)) return text::jobTooLarge(areas.size(), pduLength);
    wire::Bytes reply;
    if (Error err = roundTrip(s, wire::readItemsRequest(pduRef, areas), timeout, text::kBadFrame, pduLength, reply))
        return dropStream(s, err);
    std::uint16_t ref = 0;
    std::vector<wire::ReadItemReply> items;
    if (Error err = wire::parseReadItemsReply(reply, areas, ref, items)) return dropStream(s, err);
    // Still ahead of the loop, so a reply to another job touches neither the buffers nor refused.
    if (Error err = wire::checkReference(ref, pduRef)) return dropStream(s, err);
    for (std::size_t i = 0; i < areas.size(); ++i) {
        if (items[i].returnCode != wire::kItemSuccess) {
            refused[i] = text::itemError(items[i].returnCode);
            continue;
        }
        // Cleared explicitly, so a caller may reuse the array without an old refusal surviving a
        // successful read.
        refused[i] = {};
        std::copy_n(items[i].data.begin(), into[i].size(), into[i].begin());
    }
    return {};
}

Error writeItems(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
                 std::span<const wire::DbArea> areas, std::span<const std::span<const std::uint8_t>> from,
                 std::span<Error> refused, std::uint16_t pduLength) {
    if (areas.size() == 1) return writeOne(s, pduRef, timeout, areas[0], from[0], pduLength, refused[0]);
    if (!wire::writeJobFits(areas, pduLength)) return text::jobTooLarge(areas.size(), pduLength);
    wire::Bytes reply;
    if (Error err =
            roundTrip(s, wire::writeItemsRequest(pduRef, areas, from), timeout, text::kBadFrame, pduLength, reply))
        return dropStream(s, err);
    std::uint16_t ref = 0;
    std::vector<std::uint8_t> codes;
    // The parser is given the item count, so once it succeeds codes has one entry per area and the
    // loop below can index it freely.
    if (Error err = wire::parseWriteItemsReply(reply, areas.size(), ref, codes)) return dropStream(s, err);
    if (Error err = wire::checkReference(ref, pduRef)) return dropStream(s, err);
    for (std::size_t i = 0; i < areas.size(); ++i)
        refused[i] = codes[i] == wire::kItemSuccess ? Error{} : text::itemError(codes[i]);
    return {};
}

}  // namespace tarnel::s7
