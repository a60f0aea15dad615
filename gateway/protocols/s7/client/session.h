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
Error negotiate(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
                std::uint16_t& pduLength);

// Reads into.size() bytes of the area's data block (area.count must match).
Error readArea(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
               const wire::DbArea& area, std::span<std::uint8_t> into);

// Writes `from` (area.count bytes).
Error writeArea(transport::Stream& s, std::uint16_t pduRef, std::chrono::nanoseconds timeout,
                const wire::DbArea& area, std::span<const std::uint8_t> from);

}  // namespace tarnel::s7
