// Reads one reply frame from a stream in bounded steps: the TPKT header,
// then exactly the length it announces, never more than the largest frame
// we accept. TPKTs carrying only the data TPDU header (7 bytes) are
// skipped. A failed header read is written to the process log.
#pragma once

#include <string_view>

#include "protocols/s7/client/frame.h"
#include "transport/stream.h"

namespace tarnel::s7 {

// `badLength` is the text for an announced length outside 16..487; it
// depends on which reply was awaited. A frame whose S7 part would exceed
// `pduLength`, the length agreed for the connection, is refused before its
// body is read.
Error receiveFrame(transport::Stream& s, transport::Deadline deadline, std::string_view badLength,
                   std::uint16_t pduLength, wire::Bytes& frame);

}  // namespace tarnel::s7
