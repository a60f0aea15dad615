// The exchanges of our S7 client on an open stream, without the link: the
// two handshakes of a new connection and the data-block jobs. Each
// exchange has one deadline covering the request and its complete reply.
// A job that fails for any reason but the item's return code closes the
// stream, so that no stale bytes are taken for a later reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "protocols/s7/client/data_frame.h"
#include "transport/stream.h"

namespace tarnel::s7 {

// Connection request to the controller's TSAP, connection confirm.
Error isoConnect(transport::Stream& s, std::uint16_t remoteTsap, std::chrono::nanoseconds timeout);

// Setup communication proposing 480 bytes; gives the agreed PDU length.
// A length below wire::kMinPdu is refused: no job of ours could keep to it.
Error negotiate(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
                std::uint16_t& pduLength);

// The jobs are held to `pduLength`, the length in force on the stream: a
// job larger than it is refused before anything is sent, and so is a reply
// larger than it. A reply must carry the job's PDU reference, and a read
// reply exactly the bytes asked for; anything else is an error, and the
// stream is closed.

// Reads into.size() bytes of the area's data block (area.count must match).
Error readArea(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
               const wire::DbArea& area, std::span<std::uint8_t> into,
               std::uint16_t pduLength = wire::kProposedPdu);

// Writes `from` (area.count bytes).
Error writeArea(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
                const wire::DbArea& area, std::span<const std::uint8_t> from,
                std::uint16_t pduLength = wire::kProposedPdu);

// Jobs of 1 to wire::kMaxJobItems items, held to `pduLength` in both
// directions. The return value is the job's own failure (nothing sent, the
// link, a reply that does not answer the job item for item: then no item
// holds a value and the stream is closed); on success refused[i] holds item
// i's refusal by the controller, if any, and into[i] its bytes otherwise.
// A job of one item is the single-item job above, texts included.
Error readItems(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
                std::span<const wire::DbArea> areas, std::span<const std::span<std::uint8_t>> into,
                std::span<Error> refused, std::uint16_t pduLength);
Error writeItems(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
                 std::span<const wire::DbArea> areas, std::span<const std::span<const std::uint8_t>> from,
                 std::span<Error> refused, std::uint16_t pduLength);

}  // namespace tarnel::s7
