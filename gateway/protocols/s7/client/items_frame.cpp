/*
 * Sizes, builds and parses S7 jobs that carry several data-block items in one PDU. The length
 * functions and fit tests tell beforehand whether a set of areas can go into one job; the request
 * builders rely on that and check nothing themselves. Requests and replies keep the items in the
 * order of the areas, and the parsers depend on it, because a reply names no addresses. A refused
 * item is reported through its return code, while a parser's error means the reply as a whole
 * cannot be matched to the job.
 */
#include "protocols/s7/client/items_frame.h"

#include <algorithm>

#include "protocols/s7/client/texts.h"

namespace tarnel::s7::wire {
namespace {

constexpr std::size_t kParamHead = 2;  // function, item count
constexpr std::size_t kReplyItems = kIsoHeader + kAckHeader + kParamHead;  // 21: the first data item

// The data part of a job or reply: every item's header and bytes, and a
// fill byte after each odd-length item but the last.
std::size_t dataLength(std::span<const DbArea> areas) {
    // Counts 3 and 4 give 4 + 3 + 1 + 4 + 4 = 16. In the order 4 and 3 the total is 15, as the odd
    // item is then last and gets no fill. The writer and the parser below must follow the same
    // rule, or every later item shifts by a byte.
    std::size_t n = 0;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        n += kDataHeader + areas[i].count;
        if (areas[i].count % 2 == 1 && i + 1 < areas.size()) ++n;
    }
    return n;
}

// Refuses an empty job as well as one with too many items.
bool countFits(std::size_t items) { return items >= 1 && items <= kMaxJobItems; }

}  // namespace

std::size_t readJobLength(std::size_t items) { return kJobHeader + kParamHead + kItemSize * items; }

// For counts 3 and 4 this is 14 + 16 = 30 bytes.
std::size_t readReplyLength(std::span<const DbArea> areas) { return kAckHeader + kParamHead + dataLength(areas); }

// Carries both the 12-byte items and the data, so counts 3 and 4 need 12 + 24 + 16 = 52 bytes.
std::size_t writeJobLength(std::span<const DbArea> areas) {
    return kJobHeader + kParamHead + kItemSize * areas.size() + dataLength(areas);
}

std::size_t writeReplyLength(std::size_t items) { return kAckHeader + kParamHead + items; }

// Either direction can be the tighter one. Ten items of 1 byte need a job of 132 bytes but a reply
// of only 73; one item of 100 bytes needs 24 and 118.
bool readJobFits(std::span<const DbArea> areas, std::uint16_t pduLength) {
    return countFits(areas.size()) && readJobLength(areas.size()) <= pduLength &&
           readReplyLength(areas) <= pduLength;
}

bool writeJobFits(std::span<const DbArea> areas, std::uint16_t pduLength) {
    return countFits(areas.size()) && writeJobLength(areas) <= pduLength &&
           writeReplyLength(areas.size()) <= pduLength;
}

// Expects areas that passed checkArea and readJobFits, since the item count is narrowed to one
// byte.
Bytes readItemsRequest(std::uint16_t pduRef, std::span<const DbArea> areas) {
    const std::size_t params = kParamHead + kItemSize * areas.size();
    Bytes s7(kJobHeader + params);
    putJobHeader(s7.data(), pduRef, static_cast<std::uint16_t>(params), 0);
    std::uint8_t* p = s7.data() + kJobHeader;
    p[0] = kFunctionRead;
    p[1] = static_cast<std::uint8_t>(areas.size());
    for (std::size_t i = 0; i < areas.size(); ++i) putItem(p + kParamHead + kItemSize * i, areas[i]);
    return dataFrame(s7);
}

// `data` must hold one span for each area, with at least that area's count of bytes; neither is
// checked here.
Bytes writeItemsRequest(std::uint16_t pduRef, std::span<const DbArea> areas,
                        std::span<const std::span<const std::uint8_t>> data) {
    const std::size_t params = kParamHead + kItemSize * areas.size();
    // Fixes the buffer size for the copy loop below, which advances by the same amounts and so
    // ends exactly at the end of the buffer.
    const std::size_t body = dataLength(areas);
    Bytes s7(kJobHeader + params + body);
    putJobHeader(s7.data(), pduRef, static_cast<std::uint16_t>(params), static_cast<std::uint16_t>(body));
    std::uint8_t* p = s7.data() + kJobHeader;
    p[0] = kFunctionWrite;
    p[1] = static_cast<std::uint8_t>(areas.size());
    for (std::size_t i = 0; i < areas.size(); ++i) putItem(p + kParamHead + kItemSize * i, areas[i]);
    std::uint8_t* d = p + params;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        d[0] = 0;  // reserved in a request
        d[1] = kDataByteBits;
        // The fill byte is not counted: an item of 3 bytes declares 24 bits even when a fourth
        // byte follows it.
        put16(d + 2, static_cast<std::uint16_t>(areas[i].count * 8));
        std::copy_n(data[i].begin(), areas[i].count, d + kDataHeader);
        d += kDataHeader + areas[i].count;
        if (areas[i].count % 2 == 1 && i + 1 < areas.size()) *d++ = 0;  // fill byte
    }
    return dataFrame(s7);
}

// Items are collected in a local list and handed over only after the whole frame has been
// accepted, so `out` is empty after any error. `pduRef` is set as soon as the fixed part is
// present, even if a later check fails.
Error parseReadItemsReply(std::span<const std::uint8_t> frame, std::span<const DbArea> areas, std::uint16_t& pduRef,
                          std::vector<ReadItemReply>& out) {
    out.clear();
    std::vector<ReadItemReply> items;
    if (frame.size() < kReplyItems) return text::shortReadReply(frame.size());
    pduRef = get16(frame.data() + kIsoHeader + 4);
    const std::size_t carried = frame[kReplyItems - 1];
    // Must come before the loop, which pairs item i with areas[i].
    if (carried != areas.size()) return text::replyItemCount("read", carried, areas.size());
    std::size_t at = kReplyItems;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        const std::size_t number = i + 1;
        // `at` never passes the end of the frame, because each advance is tested first; the
        // subtraction therefore cannot wrap.
        if (frame.size() - at < kDataHeader) return text::readReplyCut(number);
        ReadItemReply item;
        item.returnCode = frame[at];
        item.transportSize = frame[at + 1];
        const std::size_t length = get16(frame.data() + at + 2);
        // A refused item is its header alone, whatever its length field
        // says (the snap7 server puts 4 there).
        std::size_t bytes = 0;
        if (item.returnCode == kItemSuccess) {
            if (item.transportSize != kDataByteBits && item.transportSize != kDataOctets)
                return text::readItemTransportSize(number, item.transportSize);
            const bool inBits = item.transportSize == kDataByteBits;
            // The declared length must be the one asked for, in the unit of the transport size: 3
            // bytes are 24 under 0x04 and 3 under 0x09.
            if (length != (inBits ? areas[i].count * 8 : areas[i].count))
                return text::readItemDeclares(number, length, inBits, areas[i].count);
            bytes = areas[i].count;
        }
        at += kDataHeader;
        const bool last = i + 1 == areas.size();
        // A refused item has no bytes and so no fill. For counts 3 and 4 the first header is at
        // 21, its data at 25 to 27, the fill at 28, the second header at 29, and the frame ends at
        // 37.
        const std::size_t fill = bytes % 2 == 1 && !last ? 1 : 0;
        if (frame.size() - at < bytes + fill) return text::readReplyCut(number);
        item.data.assign(frame.begin() + static_cast<std::ptrdiff_t>(at),
                         frame.begin() + static_cast<std::ptrdiff_t>(at + bytes));
        at += bytes + fill;
        items.push_back(std::move(item));
    }
    // Leftover bytes mean the items were not laid out as assumed, so the values already collected
    // are dropped too.
    if (at != frame.size()) return text::readReplyTrailing(frame.size() - at);
    out = std::move(items);
    return {};
}

// The body is built first because the acknowledgement header needs its length. A fill byte counts
// towards that length but not towards its item's own.
Bytes readItemsReply(std::uint16_t pduRef, std::span<const ReadItemReply> items) {
    Bytes body;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ReadItemReply& item = items[i];
        std::uint8_t head[kDataHeader] = {item.returnCode, item.transportSize, 0, 0};
        put16(head + 2, static_cast<std::uint16_t>(item.data.size() * (lengthInBits(item.transportSize) ? 8 : 1)));
        body.insert(body.end(), head, head + kDataHeader);
        body.insert(body.end(), item.data.begin(), item.data.end());
        if (item.data.size() % 2 == 1 && i + 1 < items.size()) body.push_back(0);
    }
    Bytes s7(kAckHeader + kParamHead);
    putAckHeader(s7.data(), pduRef, kParamHead, static_cast<std::uint16_t>(body.size()), 0, 0);
    s7[kAckHeader] = kFunctionRead;
    s7[kAckHeader + 1] = static_cast<std::uint8_t>(items.size());
    s7.insert(s7.end(), body.begin(), body.end());
    return dataFrame(s7);
}

// Reports the codes without judging them, so a refused item is no error here. `returnCodes` stays
// empty unless the whole frame is accepted.
Error parseWriteItemsReply(std::span<const std::uint8_t> frame, std::size_t count, std::uint16_t& pduRef,
                           std::vector<std::uint8_t>& returnCodes) {
    returnCodes.clear();
    if (frame.size() < kReplyItems) return text::fail(text::kInvalidPdu);
    pduRef = get16(frame.data() + kIsoHeader + 4);
    const std::size_t carried = frame[kReplyItems - 1];
    // Compared before the exact size, so a reply with another item count gets the text naming both
    // counts.
    if (carried != count) return text::replyItemCount("write", carried, count);
    // Each item is a single return code without header or fill: three items make a frame of 24
    // bytes.
    if (frame.size() != kReplyItems + count) return text::fail(text::kInvalidPdu);
    returnCodes.assign(frame.begin() + kReplyItems, frame.end());
    return {};
}

Bytes writeItemsReply(std::uint16_t pduRef, std::span<const std::uint8_t> returnCodes) {
    Bytes s7(kAckHeader + kParamHead);
    putAckHeader(s7.data(), pduRef, kParamHead, static_cast<std::uint16_t>(returnCodes.size()), 0, 0);
    s7[kAckHeader] = kFunctionWrite;
    s7[kAckHeader + 1] = static_cast<std::uint8_t>(returnCodes.size());
    s7.insert(s7.end(), returnCodes.begin(), returnCodes.end());
    return dataFrame(s7);
}

}  // namespace tarnel::s7::wire
