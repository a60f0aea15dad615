// The read-variable and write-variable jobs carrying several data-block
// items at once, their sizes against a PDU length, and their
// acknowledgements. Each item of the parameters is the one of a single-item
// job (data_frame.h). In the data part every item has its 4-byte header
// (return code, transport size, length) and its bytes, and an item of odd
// length that is not the last is followed by one fill byte.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocols/s7/client/data_frame.h"

namespace tarnel::s7::wire {

// S7 CPUs (and the snap7 server) refuse jobs of more items than this.
inline constexpr std::size_t kMaxJobItems = 20;

// Lengths from the S7 header onwards, as held to the PDU length.
std::size_t readJobLength(std::size_t items);
std::size_t readReplyLength(std::span<const DbArea> areas);
std::size_t writeJobLength(std::span<const DbArea> areas);
std::size_t writeReplyLength(std::size_t items);

// Whether a job of these items (1 to kMaxJobItems) and its reply stay
// within `pduLength`.
bool readJobFits(std::span<const DbArea> areas, std::uint16_t pduLength);
bool writeJobFits(std::span<const DbArea> areas, std::uint16_t pduLength);

// For one area these are readRequest and writeRequest byte for byte.
// data[i] holds areas[i].count bytes.
Bytes readItemsRequest(std::uint16_t pduRef, std::span<const DbArea> areas);
Bytes writeItemsRequest(std::uint16_t pduRef, std::span<const DbArea> areas,
                        std::span<const std::span<const std::uint8_t>> data);

struct ReadItemReply {
    std::uint8_t returnCode = 0;
    std::uint8_t transportSize = 0;
    Bytes data;
    bool operator==(const ReadItemReply&) const = default;
};

// A whole read reply frame to a job of `areas`: the PDU reference and one
// entry per item. Fails unless the reply carries exactly as many items as
// the job, each successful item exactly its area's bytes in a transport
// size carrying bytes, with the fill bytes in place and nothing after the
// last item: a reply that does not match its job yields no values at all.
// A refused item (return code other than 0xFF) is not a failure here; it
// is its 4-byte header alone.
Error parseReadItemsReply(std::span<const std::uint8_t> frame, std::span<const DbArea> areas, std::uint16_t& pduRef,
                          std::vector<ReadItemReply>& items);
Bytes readItemsReply(std::uint16_t pduRef, std::span<const ReadItemReply> items);

// A whole write reply frame to a job of `count` items: its PDU reference
// and one return code per item. Fails on any other size or item count.
Error parseWriteItemsReply(std::span<const std::uint8_t> frame, std::size_t count, std::uint16_t& pduRef,
                           std::vector<std::uint8_t>& returnCodes);
Bytes writeItemsReply(std::uint16_t pduRef, std::span<const std::uint8_t> returnCodes);

}  // namespace tarnel::s7::wire
