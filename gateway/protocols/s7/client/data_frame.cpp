/*
 * Builds and takes apart the S7 messages that read or write one data-block range, working on byte
 * buffers alone. checkArea and the two fit tests judge a request before it is encoded, because the
 * builders narrow counts and addresses to 16 and 24 bits without testing them. The request
 * builders fill an S7 header, one item and, for a write, the data, then pass the result to
 * dataFrame for the outer headers. On the way back a parser extracts the reference and return
 * code, and checkReference and checkReadData compare the reply with the job.
 */
#include "protocols/s7/client/data_frame.h"

#include <algorithm>
#include <fmt/format.h>

#include "protocols/s7/client/texts.h"

namespace tarnel::s7::wire {
namespace {

// Both overheads count from the S7 header, without the 7 bytes of kIsoHeader, because that is how
// a PDU length is measured.
constexpr std::size_t kReadReplyOverhead = kAckHeader + 2 + kDataHeader;  // 18
constexpr std::size_t kWriteJobOverhead = kJobHeader + kJobParams + kDataHeader;  // 28

}  // namespace

// Expects an area that checkArea has accepted and a count that fits 16 bits; writes exactly
// kItemSize bytes.
void putItem(std::uint8_t* p, const DbArea& area) {
    p[0] = 0x12;  // variable specification
    // The length byte counts what follows it, so the first two bytes are left out: 12 - 2 = 10.
    p[1] = kItemSize - 2;
    p[2] = kSyntaxS7Any;
    p[3] = kTransportByte;
    put16(p + 4, static_cast<std::uint16_t>(area.count));
    put16(p + 6, area.db);
    p[8] = kAreaDataBlock;
    // The address is in bits, high byte first: start 100 becomes 800, or 0x000320, sent as 00 03
    // 20. The largest start allowed, 0x1FFFFF, gives 0xFFFFF8 and still fits the three bytes.
    std::uint32_t bit = area.start * 8;
    p[9] = static_cast<std::uint8_t>(bit >> 16);
    p[10] = static_cast<std::uint8_t>(bit >> 8);
    p[11] = static_cast<std::uint8_t>(bit);
}

bool lengthInBits(std::uint8_t transportSize) { return transportSize >= 0x03 && transportSize <= 0x05; }

Error checkArea(const DbArea& area) {
    if (area.db == 0) return Error::failure("s7: DB number 0 does not exist");
    // Only the first byte's address is tested here; the count plays no part in it.
    if (area.start > kMaxStart) {
        return Error::failure(fmt::format("s7: start byte {} lies beyond the 24-bit bit address", area.start));
    }
    if (area.count == 0) return Error::failure("s7: request of zero bytes");
    return {};
}

bool readFits(std::size_t count, std::uint16_t pduLength) {
    // A read has a fixed 24-byte job and a reply that grows with the data, so the larger of the
    // two decides. With a PDU length of 480 the reply allows 462 bytes; for counts up to 6 the job
    // is the larger.
    return std::max(kJobHeader + kJobParams, kReadReplyOverhead + count) <= std::size_t{pduLength};
}

// The write reply (15 bytes) is always shorter than the job.
bool writeFits(std::size_t count, std::uint16_t pduLength) {
    // The data travels in the job here, so the limit is lower than for a read: 480 - 28 leaves 452
    // bytes.
    return kWriteJobOverhead + count <= std::size_t{pduLength};
}

Error tooLarge(std::size_t count, std::uint16_t pduLength) {
    return Error::failure(fmt::format("s7: request of {} bytes does not fit the PDU length {}", count, pduLength));
}

Bytes readRequest(std::uint16_t pduRef, const DbArea& area) {
    std::uint8_t s7[kJobHeader + kJobParams];
    putJobHeader(s7, pduRef, kJobParams, 0);
    s7[kJobHeader] = kFunctionRead;
    s7[kJobHeader + 1] = 1;  // one item
    putItem(s7 + kJobHeader + 2, area);
    return dataFrame(s7);
}

// The item announces area.count while the buffer and the data header follow data.size(), so the
// two must be equal.
Bytes writeRequest(std::uint16_t pduRef, const DbArea& area, std::span<const std::uint8_t> data) {
    Bytes s7(kWriteJobOverhead + data.size());
    putJobHeader(s7.data(), pduRef, kJobParams, static_cast<std::uint16_t>(kDataHeader + data.size()));
    std::uint8_t* p = s7.data() + kJobHeader;
    p[0] = kFunctionWrite;
    p[1] = 1;
    putItem(p + 2, area);
    std::uint8_t* d = p + kJobParams;
    d[0] = 0;  // reserved in a request
    d[1] = kDataByteBits;
    // The length is in bits, matching kDataByteBits: 4 bytes are sent as 32. The product fits 16
    // bits up to 8191 bytes, far above what a 480-byte PDU holds.
    put16(d + 2, static_cast<std::uint16_t>(data.size() * 8));
    std::copy(data.begin(), data.end(), d + kDataHeader);
    return dataFrame(s7);
}

Error parseReadReply(std::span<const std::uint8_t> frame, ReadReply& out) {
    if (frame.size() < kReadReplyMin) return text::shortReadReply(frame.size());
    // The data item header is the last 4 of the 25 fixed bytes, so it starts at offset 21.
    const std::uint8_t* d = frame.data() + kReadReplyMin - kDataHeader;
    out.pduRef = get16(frame.data() + kIsoHeader + 4);
    out.returnCode = d[0];
    out.transportSize = d[1];
    // The frame's own length bounds the data; checkReadData holds the
    // item's length field to the job.
    out.data.assign(frame.begin() + kReadReplyMin, frame.end());
    // Tested last, so that a refused item still leaves its reference and code in `out`.
    if (out.returnCode != kItemSuccess) return text::itemError(out.returnCode);
    return {};
}

// Does not look at the return code, so parseReadReply has to have passed the frame first.
Error checkReadData(std::span<const std::uint8_t> frame, std::size_t count) {
    if (frame.size() < kReadReplyMin) return text::shortReadReply(frame.size());
    const std::uint8_t* d = frame.data() + kReadReplyMin - kDataHeader;
    const std::uint8_t transportSize = d[1];
    if (transportSize != kDataByteBits && transportSize != kDataOctets) return text::readTransportSize(transportSize);
    const std::size_t carried = frame.size() - kReadReplyMin;
    // The bytes present and the declared length are tested separately. For a job of 10 bytes the
    // frame must be 35 bytes long, and the item must declare 80 with 0x04 or 10 with 0x09.
    if (carried != count) return text::readDataCount(carried, count);
    const bool inBits = transportSize == kDataByteBits;
    const std::size_t length = get16(d + 2);
    if (length != (inBits ? count * 8 : count)) return text::readItemLength(length, inBits, count);
    return {};
}

Error checkReference(std::uint16_t got, std::uint16_t sent) {
    if (got != sent) return text::wrongReference(got, sent);
    return {};
}

Bytes readReply(const ReadReply& reply) {
    Bytes s7(kReadReplyOverhead + reply.data.size());
    putAckHeader(s7.data(), reply.pduRef, 2, static_cast<std::uint16_t>(kDataHeader + reply.data.size()), 0, 0);
    std::uint8_t* p = s7.data() + kAckHeader;
    p[0] = kFunctionRead;
    p[1] = 1;
    p[2] = reply.returnCode;
    p[3] = reply.transportSize;
    // The unit follows the transport size: 4 data bytes are declared as 32 under 0x04 and as 4
    // under 0x09.
    std::size_t length = reply.data.size() * (lengthInBits(reply.transportSize) ? 8 : 1);
    put16(p + 4, static_cast<std::uint16_t>(length));
    std::copy(reply.data.begin(), reply.data.end(), p + 2 + kDataHeader);
    return dataFrame(s7);
}

Error parseWriteReply(std::span<const std::uint8_t> frame, WriteReply& out) {
    // The exact size test also keeps the fixed offsets below in range; the return code is byte 21,
    // the last one.
    if (frame.size() != kWriteReplyFrame) return text::fail(text::kInvalidPdu);
    out.pduRef = get16(frame.data() + kIsoHeader + 4);
    out.returnCode = frame[kWriteReplyFrame - 1];
    if (out.returnCode != kItemSuccess) return text::itemError(out.returnCode);
    return {};
}

Bytes writeReply(const WriteReply& reply) {
    std::uint8_t s7[kAckHeader + 3];
    putAckHeader(s7, reply.pduRef, 2, 1, 0, 0);
    s7[kAckHeader] = kFunctionWrite;
    s7[kAckHeader + 1] = 1;
    s7[kAckHeader + 2] = reply.returnCode;
    return dataFrame(s7);
}

}  // namespace tarnel::s7::wire
