// The S7 client's frames as bytes: the jobs we send against frames written
// out by hand from the protocol layouts, and the reply checks on tables of
// replies, good and bad.
#include <gtest/gtest.h>

#include "protocols/s7/client/data_frame.h"
#include "protocols/s7/client/iso_frame.h"
#include "protocols/s7/client/setup_frame.h"

namespace tarnel::s7::wire {
namespace {

// The whole expected frame is spelled out and just its last two bytes change from case to case:
// the remote TSAP, high byte first. Offsets 16 and 17 also hold kLocalTsap to 0x0100.
TEST(IsoFrame, ConnectRequestCarriesTheTsaps) {
    struct Case {
        std::int64_t rack, slot;
        std::uint8_t hi, lo;
    };
    // The remote TSAP is 0x0100 + rack * 32 + slot. Rack 1, slot 3 gives 256 + 32 + 3 = 0x0123;
    // rack 7, slot 31 still fits the low byte at 0x01FF, and rack 8 carries into the high byte as
    // 0x0200. The last three rows go outside what the field can hold and expect the sum cut to 16
    // bits, not an error.
    const Case cases[] = {
        {0, 0, 0x01, 0x00}, {0, 1, 0x01, 0x01}, {0, 2, 0x01, 0x02}, {1, 3, 0x01, 0x23},
        {7, 31, 0x01, 0xFF}, {8, 0, 0x02, 0x00},
        {2047, 31, 0x00, 0xFF},  // 0x0100 + 65504 + 31 wraps in 16 bits
        {-1, 0, 0x00, 0xE0},     // 0x0100 - 32
        {0, 65536, 0x01, 0x00},  // only the low 16 bits count
    };
    for (const Case& c : cases) {
        // Two lengths have to agree with the layout: 0x16 is the whole frame of 22 bytes, and 0x11
        // counts the 17 that follow that byte.
        Bytes want = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,
                      0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, c.hi, c.lo};
        EXPECT_EQ(connectRequest(kLocalTsap, remoteTsap(c.rack, c.slot)), want) << c.rack << "/" << c.slot;
    }
}

// Parses a good confirm, encodes the result and expects the same bytes back, so the parsed struct
// must keep the parameters as well as the two references. The frames after that differ from the
// good one in type or size.
TEST(IsoFrame, ConnectConfirmChecks) {
    // The two references differ so that a swap would show: offsets 6 and 7 hold the destination,
    // 0x0001, and offsets 8 and 9 the source, 0x4431.
    const Bytes good = {0x03, 0x00, 0x00, 0x16, 0x11, 0xD0, 0x00, 0x01, 0x44, 0x31, 0x00,
                        0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x01};
    ConnectConfirm cc;
    // The parsers return an Error that tests true on failure, so EXPECT_FALSE here means the frame
    // was accepted.
    EXPECT_FALSE(parseConnectConfirm(good, cc));
    EXPECT_EQ(cc.dstRef, 1);
    EXPECT_EQ(cc.srcRef, 0x4431);
    EXPECT_EQ(connectConfirm(cc), good);

    struct Case {
        const char* name;
        Bytes frame;
        const char* text;
    };
    // A connection request is also 22 bytes long, so it gets past the size check and has to be
    // turned down for its type byte, 0xE0 where a confirm has 0xD0.
    Bytes request = connectRequest(kLocalTsap, 0x0101);
    Bytes disconnect = good;
    disconnect[5] = 0x80;
    Bytes longer = good;
    // The header still declares 22 bytes while 23 are present.
    longer.push_back(0);
    const Case cases[] = {
        {"connection request echoed", request, "errIsoConnect"},
        {"disconnect request", disconnect, "errIsoConnect"},
        {"21 bytes", Bytes(good.begin(), good.end() - 1), "ISO : Invalid PDU received"},
        {"23 bytes", longer, "ISO : Invalid PDU received"},
        {"nothing", {}, "ISO : Invalid PDU received"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseConnectConfirm(c.frame, cc).text(), c.text) << c.name;
}

TEST(SetupFrame, JobAndReply) {
    // The job's reference 1 sits at offsets 11 and 12, and the proposed PDU length closes the
    // frame: 480 = 0x01E0.
    EXPECT_EQ(setupRequest(1, 480), (Bytes{0x03, 0x00, 0x00, 0x19, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x00, 0x01,
                                           0x00, 0x08, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0xE0}));
    // Two bytes longer than the job, 27 against 25, because a reply carries an error class and an
    // error code at offsets 17 and 18. The PDU length therefore lies at offsets 25 and 26, here
    // 0x00F0 = 240.
    const Bytes reply = {0x03, 0x00, 0x00, 0x1B, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00,
                         0x08, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0xF0};
    SetupReply parsed;
    ASSERT_FALSE(parseSetupReply(reply, parsed));
    EXPECT_EQ(parsed, (SetupReply{1, 1, 1, 240}));
    EXPECT_EQ(setupReply(parsed), reply);

    // Works on a copy, so each bad frame differs from the good reply in one byte and the cases
    // stay independent.
    auto with = [&](std::size_t at, std::uint8_t v) {
        Bytes b = reply;
        b[at] = v;
        return b;
    };
    // Clearing offset 26 is enough for a zero PDU length, since the high byte at offset 25 is
    // already zero. Refusal, zero length and wrong size all end in the same text.
    const std::pair<const char*, Bytes> bad[] = {
        {"error class", with(17, 0x81)},
        {"error code", with(18, 0x04)},
        {"PDU length zero", with(26, 0x00)},
        {"26 bytes", Bytes(reply.begin(), reply.end() - 1)},
        {"28 bytes", [&] { Bytes b = reply; b.push_back(0); return b; }()},
    };
    for (const auto& [name, frame] : bad) {
        SetupReply p;
        EXPECT_EQ(parseSetupReply(frame, p).text(), "CLI : Error in PDU negotiation") << name;
    }
    // A zero low byte is fine when the length is not zero.
    ASSERT_FALSE(parseSetupReply([&] { Bytes b = with(25, 0x02); b[26] = 0; return b; }(), parsed));
    // 0x0200 is 512: the zero test has to look at both bytes together, not at the low byte alone.
    EXPECT_EQ(parsed.pduLength, 512);
}

TEST(DataFrame, ReadJobs) {
    struct Case {
        std::uint16_t ref;
        DbArea area;
        Bytes item;  // count, DB, area, bit address
    };
    // The last three item bytes are the start byte times 8, as a 24-bit number: start 4 becomes
    // 0x000020 and 0x10000 becomes 0x080000. kMaxStart gives 0xFFFFF8, the highest byte-aligned
    // address that fits.
    const Case cases[] = {
        {2, {1, 4, 4}, {0x00, 0x04, 0x00, 0x01, 0x84, 0x00, 0x00, 0x20}},
        {0x1234, {0xFFFF, 0, 1}, {0x00, 0x01, 0xFF, 0xFF, 0x84, 0x00, 0x00, 0x00}},
        {7, {300, kMaxStart, 2}, {0x00, 0x02, 0x01, 0x2C, 0x84, 0xFF, 0xFF, 0xF8}},
        {8, {5, 0x10000, 462}, {0x01, 0xCE, 0x00, 0x05, 0x84, 0x08, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        // The parameter length 0x0E covers the six bytes from 0x04 on plus the eight of the case's
        // item. The data length after it is zero, as a read job carries no data.
        Bytes want = {0x03, 0x00, 0x00, 0x1F, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00,
                      static_cast<std::uint8_t>(c.ref >> 8), static_cast<std::uint8_t>(c.ref),
                      0x00, 0x0E, 0x00, 0x00, 0x04, 0x01, 0x12, 0x0A, 0x10, 0x02};
        want.insert(want.end(), c.item.begin(), c.item.end());
        EXPECT_EQ(readRequest(c.ref, c.area), want) << c.area.db << "." << c.area.start;
    }
}

TEST(DataFrame, WriteJobs) {
    const Bytes data = {0x12, 0x34};
    // A write is 35 bytes plus the payload, here 37 = 0x25. The data length, 6, counts the
    // four-byte item header with the two payload bytes, while the header itself gives the size in
    // bits, 0x0010. Start byte 10 becomes bit address 0x50.
    EXPECT_EQ(writeRequest(3, {2, 10, 2}, data),
              (Bytes{0x03, 0x00, 0x00, 0x25, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x00, 0x03,
                     0x00, 0x0E, 0x00, 0x06, 0x05, 0x01, 0x12, 0x0A, 0x10, 0x02, 0x00, 0x02, 0x00,
                     0x02, 0x84, 0x00, 0x00, 0x50, 0x00, 0x04, 0x00, 0x10, 0x12, 0x34}));
    const Bytes one = {0xFE};
    // An odd payload gets no fill byte: one byte makes a frame of 36 and a data length of 5.
    EXPECT_EQ(writeRequest(9, {1, 0, 1}, one),
              (Bytes{0x03, 0x00, 0x00, 0x24, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x00, 0x09,
                     0x00, 0x0E, 0x00, 0x05, 0x05, 0x01, 0x12, 0x0A, 0x10, 0x02, 0x00, 0x01, 0x00,
                     0x01, 0x84, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x08, 0xFE}));
}

// An acknowledgement frame with the given S7 parameter and data bytes.
Bytes ack(std::size_t paramLength, Bytes rest, std::uint8_t errorClass = 0) {
    // `rest` holds the parameters followed by the data and must be at least paramLength long, or
    // the subtraction wraps. The reference is fixed at 2, which the encoder comparisons below rely
    // on.
    Bytes f = {0x03, 0x00, 0x00, 0x00, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00, 0x00, 0x00, 0x02,
               0x00, static_cast<std::uint8_t>(paramLength), 0x00,
               static_cast<std::uint8_t>(rest.size() - paramLength), errorClass, 0x00};
    for (std::uint8_t b : rest) f.push_back(b);
    // Filled in last, once the size is known. One byte is written, so frames must stay under 256
    // bytes. For example, three bytes in `rest` give 19 + 3 = 22.
    f[3] = static_cast<std::uint8_t>(f.size());
    return f;
}

TEST(DataFrame, ReadReplies) {
    struct Case {
        const char* name;
        Bytes frame;
        const char* text;  // empty: success
        Bytes data;
    };
    // Nineteen bytes with an error class and code but no item. The expected text names the frame's
    // size, not the error it carries.
    Bytes headerOnly = {0x03, 0x00, 0x00, 0x13, 0x02, 0xF0, 0x80, 0x32, 0x02, 0x00,
                        0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x81, 0x04};
    // Transport size 0x04 gives the length in bits, 0x0010 for two bytes, and 0x09 gives it in
    // bytes. A refused item still has its four-byte header, making 25 bytes, so the 24-byte frame
    // is one short of the smallest that is read for its item code.
    const Case cases[] = {
        {"two bytes", ack(2, {0x04, 0x01, 0xFF, 0x04, 0x00, 0x10, 0xAB, 0xCD}), "", {0xAB, 0xCD}},
        {"octet string", ack(2, {0x04, 0x01, 0xFF, 0x09, 0x00, 0x01, 0x7F}), "", {0x7F}},
        {"0x05", ack(2, {0x04, 0x01, 0x05, 0x00, 0x00, 0x00}), "CPU : Address out of range", {}},
        {"0x06", ack(2, {0x04, 0x01, 0x06, 0x00, 0x00, 0x00}), "CPU : Invalid Transport size", {}},
        {"0x07", ack(2, {0x04, 0x01, 0x07, 0x00, 0x00, 0x00}), "CPU : Data size mismatch", {}},
        {"0x0A", ack(2, {0x04, 0x01, 0x0A, 0x00, 0x00, 0x00}), "CPU : Item not available", {}},
        {"0x01", ack(2, {0x04, 0x01, 0x01, 0x00, 0x00, 0x00}), "CLI : function refused by CPU (Unknown error)", {}},
        {"0x00", ack(2, {0x04, 0x01, 0x00, 0x00, 0x00, 0x00}), "CLI : function refused by CPU (Unknown error)", {}},
        {"0x03", ack(2, {0x04, 0x01, 0x03, 0x00, 0x00, 0x00}), "CLI : function refused by CPU (Unknown error)", {}},
        {"error header only", headerOnly, "ISO : Invalid Buffer passed to Send/Receive'19'", {}},
        {"24 bytes", ack(2, {0x04, 0x01, 0xFF, 0x04, 0x00}), "ISO : Invalid Buffer passed to Send/Receive'24'", {}},
    };
    for (const Case& c : cases) {
        ReadReply r;
        Error err = parseReadReply(c.frame, r);
        EXPECT_EQ(err.text(), c.text) << c.name;
        // Refused items have no data to compare, so `data` counts on success alone.
        if (!err) {
            EXPECT_EQ(r.data, c.data) << c.name;
        }
    }
}

TEST(DataFrame, WriteReplies) {
    // A write reply is exactly 22 bytes, ending in the item's code. The last two rows, at 21 and
    // 23, are turned down for size, even though the longer one carries the success code 0xFF.
    const std::pair<Bytes, const char*> cases[] = {
        {ack(2, {0x05, 0x01, 0xFF}), ""},
        {ack(2, {0x05, 0x01, 0x05}), "CPU : Address out of range"},
        {ack(2, {0x05, 0x01, 0x06}), "CPU : Invalid Transport size"},
        {ack(2, {0x05, 0x01, 0x07}), "CPU : Data size mismatch"},
        {ack(2, {0x05, 0x01, 0x0A}), "CPU : Item not available"},
        {ack(2, {0x05, 0x01, 0x11}), "CLI : function refused by CPU (Unknown error)"},
        {ack(2, {0x05, 0x01}), "ISO : Invalid PDU received"},
        {ack(2, {0x05, 0x01, 0xFF, 0x00}), "ISO : Invalid PDU received"},
    };
    for (const auto& [frame, text] : cases) {
        WriteReply r;
        EXPECT_EQ(parseWriteReply(frame, r).text(), text) << frame.size();
    }
}

// FakePlc answers through these encoders, so they are compared with frames built separately by
// ack(). The first reply shows the conversion from two data bytes to a declared 0x0010 bits.
TEST(DataFrame, ReplyEncodersGiveTheControllersBytes) {
    EXPECT_EQ(readReply({2, 0xFF, 0x04, {0xAB, 0xCD}}), ack(2, {0x04, 0x01, 0xFF, 0x04, 0x00, 0x10, 0xAB, 0xCD}));
    EXPECT_EQ(readReply({2, 0x0A, 0x00, {}}), ack(2, {0x04, 0x01, 0x0A, 0x00, 0x00, 0x00}));
    EXPECT_EQ(writeReply({2, 0xFF}), ack(2, {0x05, 0x01, 0xFF}));
}

// checkReadData compares a reply with the number of bytes requested: the transport size must be
// 0x04 or 0x09, and both the bytes carried and the length declared must match.
TEST(DataFrame, ReadDataHeldToTheJob) {
    struct Case {
        const char* name;
        Bytes frame;
        std::size_t count;  // bytes asked for
        const char* text;   // empty: the reply answers the job
    };
    // Where both lengths are wrong, as with 24 bits and 3 bytes for a request of 4, the carried
    // bytes are reported first. The unit follows the transport size: 0x0020 means 4 bytes under
    // 0x04 but 32 under 0x09. The INTEGER row has matching lengths, so its transport size is the
    // sole reason for refusal.
    const Case cases[] = {
        {"32 bits", ack(2, {0x04, 0x01, 0xFF, 0x04, 0x00, 0x20, 1, 2, 3, 4}), 4, ""},
        {"octet string of 4", ack(2, {0x04, 0x01, 0xFF, 0x09, 0x00, 0x04, 1, 2, 3, 4}), 4, ""},
        {"8 bits", ack(2, {0x04, 0x01, 0xFF, 0x04, 0x00, 0x08, 0x7F}), 1, ""},
        {"24 bits, 4 bytes carried", ack(2, {0x04, 0x01, 0xFF, 0x04, 0x00, 0x18, 1, 2, 3, 4}), 4,
         "s7: read reply item declares 24 bits, 32 requested"},
        {"24 bits, 3 bytes carried", ack(2, {0x04, 0x01, 0xFF, 0x04, 0x00, 0x18, 1, 2, 3}), 4,
         "s7: read reply carries 3 data bytes, 4 requested"},
        {"32 bits, 5 bytes carried", ack(2, {0x04, 0x01, 0xFF, 0x04, 0x00, 0x20, 1, 2, 3, 4, 5}), 4,
         "s7: read reply carries 5 data bytes, 4 requested"},
        {"4 bits, 4 bytes carried", ack(2, {0x04, 0x01, 0xFF, 0x04, 0x00, 0x04, 1, 2, 3, 4}), 4,
         "s7: read reply item declares 4 bits, 32 requested"},
        {"octet string declaring 3", ack(2, {0x04, 0x01, 0xFF, 0x09, 0x00, 0x03, 1, 2, 3, 4}), 4,
         "s7: read reply item declares 3 bytes, 4 requested"},
        {"octet string declaring its length in bits", ack(2, {0x04, 0x01, 0xFF, 0x09, 0x00, 0x20, 1, 2, 3, 4}), 4,
         "s7: read reply item declares 32 bytes, 4 requested"},
        {"nothing carried", ack(2, {0x04, 0x01, 0xFF, 0x04, 0x00, 0x00}), 1,
         "s7: read reply carries 0 data bytes, 1 requested"},
        {"BIT", ack(2, {0x04, 0x01, 0xFF, 0x03, 0x00, 0x01, 0x01}), 1,
         "s7: read reply transport size 0x03, bytes (0x04 or 0x09) requested"},
        {"INTEGER", ack(2, {0x04, 0x01, 0xFF, 0x05, 0x00, 0x10, 1, 2}), 2,
         "s7: read reply transport size 0x05, bytes (0x04 or 0x09) requested"},
        {"REAL", ack(2, {0x04, 0x01, 0xFF, 0x07, 0x00, 0x04, 1, 2, 3, 4}), 4,
         "s7: read reply transport size 0x07, bytes (0x04 or 0x09) requested"},
        {"transport size of a request", ack(2, {0x04, 0x01, 0xFF, 0x02, 0x00, 0x01, 1}), 1,
         "s7: read reply transport size 0x02, bytes (0x04 or 0x09) requested"},
        {"24 bytes", ack(2, {0x04, 0x01, 0xFF, 0x04, 0x00}), 1, "ISO : Invalid Buffer passed to Send/Receive'24'"},
    };
    for (const Case& c : cases) EXPECT_EQ(checkReadData(c.frame, c.count).text(), c.text) << c.name;

    EXPECT_FALSE(checkReference(0x1234, 0x1234));
    EXPECT_EQ(checkReference(1, 2).text(), "s7: reply PDU reference 1 does not match the request's 2");
    // The match is exact: a reply numbered just before the counter would wrap is not accepted for
    // request 1.
    EXPECT_EQ(checkReference(0xFFFF, 1).text(), "s7: reply PDU reference 65535 does not match the request's 1");
}

TEST(DataFrame, WhatMayBeSent) {
    EXPECT_EQ(checkArea({0, 0, 1}).text(), "s7: DB number 0 does not exist");
    // 0x200000 * 8 = 0x1000000 needs a 25th bit, so this is the first start byte refused.
    EXPECT_EQ(checkArea({1, 0x200000, 1}).text(), "s7: start byte 2097152 lies beyond the 24-bit bit address");
    EXPECT_EQ(checkArea({1, 0xFFFFFFFF, 1}).text(), "s7: start byte 4294967295 lies beyond the 24-bit bit address");
    EXPECT_EQ(checkArea({1, 0, 0}).text(), "s7: request of zero bytes");
    // The limit applies to the start alone: 0x1FFFFF passes with four bytes requested, although
    // the range runs past the last addressable byte.
    EXPECT_FALSE(checkArea({1, 0x1FFFFF, 4}));
    EXPECT_FALSE(checkArea({65535, 0, 1}));

    struct Fit {
        std::size_t count;
        std::uint16_t pdu;
        bool read, write;
    };
    // A read needs the count plus 18 within the PDU length, a write the count plus 28: 462 + 18
    // and 452 + 28 both make 480. These are the 25 and 35 frame bytes around the data, less 7 of
    // transport header. Reads round an odd count up to even, so 5 bytes need 24 and fail at 23,
    // while a write of 5 fits in 33. A PDU length of 1, smaller than the overhead itself, must
    // give false and not wrap.
    const Fit fits[] = {
        {462, 480, true, false}, {463, 480, false, false}, {452, 480, true, true}, {453, 480, true, false},
        {222, 240, true, false}, {223, 240, false, false},  {212, 240, true, true}, {213, 240, true, false},
        {4, 1, false, false},    {5, 22, false, false},    {5, 23, false, false},  {5, 24, true, false},
        {5, 33, true, true},     {4, kMinPdu, true, true}, {4, 31, true, false},   {14, kMinPdu, true, false},
        {15, kMinPdu, false, false},
    };
    for (const Fit& f : fits) {
        EXPECT_EQ(readFits(f.count, f.pdu), f.read) << f.count << " in " << f.pdu;
        EXPECT_EQ(writeFits(f.count, f.pdu), f.write) << f.count << " in " << f.pdu;
    }
    EXPECT_EQ(tooLarge(463, 480).text(), "s7: request of 463 bytes does not fit the PDU length 480");
}

}  // namespace
}  // namespace tarnel::s7::wire
