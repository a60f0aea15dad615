/*
 * Turns the client's failures into error texts. Fixed wordings come from the constants in the
 * header through fail, while those carrying numbers are formatted here. The functions only
 * describe a failure: callers have already decided that there is one, and pass in the values they
 * compared.
 */
#include "protocols/s7/client/texts.h"

#include <fmt/format.h>

namespace tarnel::s7::text {

Error nullConnection(std::string_view address) {
    return Error::failure(fmt::format("Connection to address {} is null", address));
}

// The length follows the fixed text directly, in single quotes and without a space: a length of 12
// ends in Send/Receive'12'.
Error shortReadReply(std::size_t length) { return Error::failure(fmt::format("{}'{}'", kInvalidBuffer, length)); }

// Has no case for success: 0xFF would come out as a refusal, so callers compare with kItemSuccess
// first, as readItems does.
Error itemError(std::uint8_t returnCode) {
    switch (returnCode) {
        case 0x05: return fail(kAddressOutOfRange);
        case 0x06: return fail(kInvalidTransportSize);
        case 0x07: return fail(kDataSizeMismatch);
        case 0x0A: return fail(kItemNotAvailable);
        // Codes without a text of their own, such as 0x01, share this one, so the number itself is
        // lost to the user.
        default: return fail(kRefused);
    }
}

Error wrongReference(std::uint16_t got, std::uint16_t sent) {
    return Error::failure(fmt::format("s7: reply PDU reference {} does not match the request's {}", got, sent));
}

Error readTransportSize(std::uint8_t transportSize) {
    return Error::failure(
        fmt::format("s7: read reply transport size 0x{:02X}, bytes (0x04 or 0x09) requested", transportSize));
}

Error readDataCount(std::size_t carried, std::size_t requested) {
    return Error::failure(fmt::format("s7: read reply carries {} data bytes, {} requested", carried, requested));
}

// length is the reply's own field in its own unit, but requested is in bytes. With inBits it is
// multiplied by 8 to compare like with like: for 10 bytes asked and a field of 72, the text says
// 72 bits, 80 requested.
Error readItemLength(std::size_t length, bool inBits, std::size_t requested) {
    if (inBits) {
        return Error::failure(
            fmt::format("s7: read reply item declares {} bits, {} requested", length, requested * 8));
    }
    return Error::failure(fmt::format("s7: read reply item declares {} bytes, {} requested", length, requested));
}

Error replyItemCount(std::string_view kind, std::size_t carried, std::size_t requested) {
    return Error::failure(fmt::format("s7: {} reply carries {} items, {} requested", kind, carried, requested));
}

Error readItemTransportSize(std::size_t item, std::uint8_t transportSize) {
    return Error::failure(fmt::format("s7: read reply item {}: transport size 0x{:02X}, bytes (0x04 or 0x09) requested",
                                      item, transportSize));
}

// Same units as readItemLength: requested is in bytes and is turned into bits only for the text.
Error readItemDeclares(std::size_t item, std::size_t length, bool inBits, std::size_t requested) {
    if (inBits) {
        return Error::failure(
            fmt::format("s7: read reply item {} declares {} bits, {} requested", item, length, requested * 8));
    }
    return Error::failure(fmt::format("s7: read reply item {} declares {} bytes, {} requested", item, length, requested));
}

Error readReplyCut(std::size_t item) {
    return Error::failure(fmt::format("s7: read reply ends inside item {}", item));
}

Error readReplyTrailing(std::size_t extra) {
    return Error::failure(fmt::format("s7: read reply has {} bytes after its last item", extra));
}

Error jobTooLarge(std::size_t items, std::uint16_t pduLength) {
    return Error::failure(fmt::format("s7: job of {} items does not fit the PDU length {}", items, pduLength));
}

// pdu counts from the S7 header onwards, as pduLength does, not the whole frame.
Error replyTooLarge(std::size_t pdu, std::uint16_t pduLength) {
    return Error::failure(fmt::format("s7: reply PDU of {} bytes exceeds the PDU length {}", pdu, pduLength));
}

Error pduTooSmall(std::uint16_t agreed, std::uint16_t needed) {
    return Error::failure(
        fmt::format("s7: agreed PDU length {} is below the {} bytes a one-item job needs", agreed, needed));
}

}  // namespace tarnel::s7::text
