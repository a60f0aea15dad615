// The S7 read-variable and write-variable jobs on one data-block item, and
// their acknowledgements. The item: variable specification 0x12, length 10,
// syntax S7ANY, transport size BYTE, count, DB number, area 0x84 and the
// start as a 24-bit bit address.
#pragma once

#include <cstdint>
#include <span>

#include "protocols/s7/client/frame.h"
#include "util/error.h"

namespace tarnel::s7::wire {

inline constexpr std::uint8_t kFunctionRead = 0x04;
inline constexpr std::uint8_t kFunctionWrite = 0x05;
inline constexpr std::uint8_t kSyntaxS7Any = 0x10;
inline constexpr std::uint8_t kTransportByte = 0x02;    // in the item
inline constexpr std::uint8_t kDataByteBits = 0x04;     // in the data: BYTE/WORD/DWORD, length in bits
inline constexpr std::uint8_t kDataOctets = 0x09;       // in the data: OCTET STRING, length in bytes
inline constexpr std::uint8_t kAreaDataBlock = 0x84;
inline constexpr std::uint8_t kItemSuccess = 0xFF;
inline constexpr std::uint32_t kMaxStart = 0xFFFFFF / 8;  // the last byte a 24-bit bit address reaches

inline constexpr std::size_t kItemSize = 12;
inline constexpr std::size_t kJobParams = 2 + kItemSize;
inline constexpr std::size_t kDataHeader = 4;  // return code, transport size, length
inline constexpr std::size_t kReadRequestFrame = kIsoHeader + kJobHeader + kJobParams;          // 31
inline constexpr std::size_t kReadReplyMin = kIsoHeader + kAckHeader + 2 + kDataHeader;         // 25
inline constexpr std::size_t kWriteReplyFrame = kIsoHeader + kAckHeader + 2 + 1;                // 22
// The smallest PDU length a connection may agree on: a write job of the
// largest value the driver moves (4 bytes, a REAL) and every reply to it.
inline constexpr std::uint16_t kMinPdu = kJobHeader + kJobParams + kDataHeader + 4;             // 32

// Data-block bytes [start, start + count).
struct DbArea {
    std::uint16_t db = 0;
    std::uint32_t start = 0;
    std::size_t count = 0;
};

// What may be put on the wire at all: DB 0 and starts beyond the 24-bit bit
// address are refused, and so is an empty request.
Error checkArea(const DbArea& area);
// Whether the job and its reply stay within `pduLength` (S7 header onwards);
// nothing larger is ever sent.
bool readFits(std::size_t count, std::uint16_t pduLength);
bool writeFits(std::size_t count, std::uint16_t pduLength);
// The refusal of a request too large for the agreed PDU length.
Error tooLarge(std::size_t count, std::uint16_t pduLength);

// The 12 bytes of one item in a job's parameters.
void putItem(std::uint8_t* out, const DbArea& area);
// Transport sizes whose length field counts bits rather than bytes.
bool lengthInBits(std::uint8_t transportSize);

Bytes readRequest(std::uint16_t pduRef, const DbArea& area);
Bytes writeRequest(std::uint16_t pduRef, const DbArea& area, std::span<const std::uint8_t> data);

struct ReadReply {
    std::uint16_t pduRef = 0;
    std::uint8_t returnCode = 0;
    std::uint8_t transportSize = 0;
    Bytes data;  // everything after the data item header
    bool operator==(const ReadReply&) const = default;
};

// A whole read reply frame. Shorter than 25 bytes: "ISO : Invalid Buffer
// passed to Send/Receive'<length>'" and `out` untouched. Otherwise `out` is
// filled and the item's return code, if not success, gives its text.
Error parseReadReply(std::span<const std::uint8_t> frame, ReadReply& out);
Bytes readReply(const ReadReply& reply);

// Holds a parsed read reply frame whose item succeeded to its job of
// `count` bytes: a transport size carrying bytes (0x04, length in bits, or
// 0x09, length in bytes), exactly `count` data bytes, and an item length
// saying exactly that. Anything else is a reply to some other question.
Error checkReadData(std::span<const std::uint8_t> frame, std::size_t count);

// A reply's PDU reference against the one its job was sent with.
Error checkReference(std::uint16_t got, std::uint16_t sent);

struct WriteReply {
    std::uint16_t pduRef = 0;
    std::uint8_t returnCode = 0;
    bool operator==(const WriteReply&) const = default;
};

// A whole write reply frame: not 22 bytes gives "ISO : Invalid PDU
// received"; otherwise as for reads.
Error parseWriteReply(std::span<const std::uint8_t> frame, WriteReply& out);
Bytes writeReply(const WriteReply& reply);

}  // namespace tarnel::s7::wire
