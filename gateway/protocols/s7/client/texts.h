// The texts our S7 client answers with. Callers above pass them on
// unchanged, so they are part of what users see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnel::s7::text {

inline constexpr std::string_view kInvalidPdu = "ISO : Invalid PDU received";
inline constexpr std::string_view kIsoConnect = "errIsoConnect";
inline constexpr std::string_view kNegotiation = "CLI : Error in PDU negotiation";
inline constexpr std::string_view kBadFrame = "s7: invalid pdu";
inline constexpr std::string_view kInvalidBuffer = "ISO : Invalid Buffer passed to Send/Receive";
inline constexpr std::string_view kAddressOutOfRange = "CPU : Address out of range";
inline constexpr std::string_view kInvalidTransportSize = "CPU : Invalid Transport size";
inline constexpr std::string_view kDataSizeMismatch = "CPU : Data size mismatch";
inline constexpr std::string_view kItemNotAvailable = "CPU : Item not available";
inline constexpr std::string_view kRefused = "CLI : function refused by CPU (Unknown error)";

inline Error fail(std::string_view t) { return Error::failure(std::string(t)); }

// "Connection to address %s is null": no connection to use.
Error nullConnection(std::string_view address);
// A read reply shorter than its smallest form, with its length.
Error shortReadReply(std::size_t length);
// The text for an item return code other than success (0xFF).
Error itemError(std::uint8_t returnCode);

// A reply answering another job than the one just sent.
Error wrongReference(std::uint16_t got, std::uint16_t sent);
// A read reply's item that does not carry the bytes its job asked for: a
// transport size other than bytes, another number of data bytes than
// requested, or a length field (bits or bytes) saying another number.
Error readTransportSize(std::uint8_t transportSize);
Error readDataCount(std::size_t carried, std::size_t requested);
Error readItemLength(std::size_t length, bool inBits, std::size_t requested);
// A reply to a job of several items that does not answer it item for item
// (items counted from 1): another number of items, an item's transport
// size or length other than its job asked for, a reply ending inside an
// item, or bytes after the last one.
Error replyItemCount(std::string_view kind, std::size_t carried, std::size_t requested);
Error readItemTransportSize(std::size_t item, std::uint8_t transportSize);
Error readItemDeclares(std::size_t item, std::size_t length, bool inBits, std::size_t requested);
Error readReplyCut(std::size_t item);
Error readReplyTrailing(std::size_t extra);
// A job of several items that would not fit the PDU length agreed.
Error jobTooLarge(std::size_t items, std::uint16_t pduLength);
// A reply longer than the PDU length agreed for the connection.
Error replyTooLarge(std::size_t pdu, std::uint16_t pduLength);
// A controller agreeing to a PDU length our jobs cannot keep to.
Error pduTooSmall(std::uint16_t agreed, std::uint16_t needed);

}  // namespace tarnel::s7::text
