// Jobs of several items as bytes written out by hand from the protocol
// layouts, their lengths against the PDU length, and the reply checks on
// tables of replies that do not answer their job.
#include <gtest/gtest.h>

#include <functional>

#include "protocols/s7/client/items_frame.h"

namespace tarnel::s7::wire {
namespace {

// The list functions with a single area must give the same bytes as the single-item functions, for
// jobs and replies alike. A caller can then switch between the two without the controller seeing a
// different frame.
TEST(ItemsFrame, OneItemIsTheSingleItemJob) {
    const DbArea area{7, 100, 4};
    const DbArea areas[] = {area};
    EXPECT_EQ(readItemsRequest(3, areas), readRequest(3, area));
    const Bytes data = {1, 2, 3, 4};
    const std::span<const std::uint8_t> from[] = {data};
    EXPECT_EQ(writeItemsRequest(3, areas, from), writeRequest(3, area, data));
    EXPECT_EQ(readItemsReply(3, std::vector<ReadItemReply>{{0xFF, kDataByteBits, data}}),
              readReply({3, 0xFF, kDataByteBits, data}));
    const std::uint8_t code[] = {0x05};
    EXPECT_EQ(writeItemsReply(3, code), writeReply({3, 0x05}));
}

TEST(ItemsFrame, ReadAndWriteJobsOfTwoItems) {
    const DbArea areas[] = {{1, 3, 1}, {2, 10, 2}};
    // Each item takes 12 bytes, so the parameter length is 2 + 2 x 12 = 26 (0x1A), and the whole
    // frame is 7 + 10 + 26 = 43 (0x2B). The address at the end of an item counts bits, not bytes:
    // byte 3 becomes 3 x 8 = 0x18 and byte 10 becomes 10 x 8 = 0x50.
    EXPECT_EQ(readItemsRequest(5, areas),
              (Bytes{0x03, 0x00, 0x00, 0x2B, 0x02, 0xF0, 0x80,                                      // TPKT, COTP
                     0x32, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x1A, 0x00, 0x00,                    // job header
                     0x04, 0x02,                                                                    // read, 2 items
                     0x12, 0x0A, 0x10, 0x02, 0x00, 0x01, 0x00, 0x01, 0x84, 0x00, 0x00, 0x18,        // DB1 byte 3
                     0x12, 0x0A, 0x10, 0x02, 0x00, 0x02, 0x00, 0x02, 0x84, 0x00, 0x00, 0x50}));     // DB2 bytes 10-11
    const Bytes one = {0xAB}, two = {0x12, 0x34};
    const std::span<const std::uint8_t> data[] = {one, two};
    // The data part follows the items in the same order. The one-byte item takes 4 + 1 bytes plus
    // a fill byte so that the next header starts on an even offset; the two-byte item takes 4 + 2.
    // That makes 12 (0x0C), and a frame of 43 + 12 = 55 (0x37).
    EXPECT_EQ(writeItemsRequest(5, areas, data),
              (Bytes{0x03, 0x00, 0x00, 0x37, 0x02, 0xF0, 0x80,                                      //
                     0x32, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x1A, 0x00, 0x0C,                    // 26 + 12
                     0x05, 0x02,                                                                    // write, 2 items
                     0x12, 0x0A, 0x10, 0x02, 0x00, 0x01, 0x00, 0x01, 0x84, 0x00, 0x00, 0x18,        //
                     0x12, 0x0A, 0x10, 0x02, 0x00, 0x02, 0x00, 0x02, 0x84, 0x00, 0x00, 0x50,        //
                     0x00, 0x04, 0x00, 0x08, 0xAB, 0x00,                                            // 8 bits, fill
                     0x00, 0x04, 0x00, 0x10, 0x12, 0x34}));                                         // 16 bits, last
}

TEST(ItemsFrame, LengthsCountFillBytesBetweenOddItemsOnly) {
    // An odd item in the middle needs a fill byte, an even one does not, and an odd one at the end
    // does not either. The expected sums below show this as 4 + 1 + 1, 4 + 2 and 4 + 1.
    const DbArea areas[] = {{1, 0, 1}, {1, 4, 2}, {1, 9, 1}};
    // These lengths count from the job header on, without the 7 bytes of TPKT and COTP, since that
    // is what the agreed PDU length limits.
    EXPECT_EQ(readJobLength(3), 10u + 2 + 36);
    EXPECT_EQ(readReplyLength(areas), 12u + 2 + (4 + 1 + 1) + (4 + 2) + (4 + 1));
    EXPECT_EQ(writeJobLength(areas), 10u + 2 + 36 + (4 + 1 + 1) + (4 + 2) + (4 + 1));
    EXPECT_EQ(writeReplyLength(3), 12u + 2 + 3);

    // Here the number of items is the limit, not the bytes. Even 21 one-byte items make a write
    // job of 12 + 21 x 12 + 21 x 6 - 1 = 389 bytes, well under 480, and are still refused.
    std::vector<DbArea> twenty(20, DbArea{1, 0, 1});
    std::vector<DbArea> more(21, DbArea{1, 0, 1});
    EXPECT_TRUE(readJobFits(twenty, 480));
    EXPECT_FALSE(readJobFits(more, 480));
    EXPECT_TRUE(writeJobFits(twenty, 480));
    EXPECT_FALSE(writeJobFits(more, 480));
    // An empty list does not fit either, so a job without items is turned down before it is built.
    EXPECT_FALSE(readJobFits({}, 480));
    // 12 + 12 x 19 = 240 to the byte; one more item is too many.
    EXPECT_TRUE(readJobFits(std::vector<DbArea>(19, DbArea{1, 0, 1}), 240));
    EXPECT_FALSE(readJobFits(std::vector<DbArea>(20, DbArea{1, 0, 1}), 240));
    // A reply of 14 + 4 + 222 = 240 fits; one byte more does not.
    EXPECT_TRUE(readJobFits(std::vector<DbArea>{{1, 0, 222}}, 240));
    EXPECT_FALSE(readJobFits(std::vector<DbArea>{{1, 0, 223}}, 240));
}

// A reply to items of 1, 2 and 2 bytes: the first read in bits, the second
// refused, the third in bytes.
Bytes goodReadReply() {
    // Offsets used by the edits further down: item count at 20, first item from 21 with its length
    // at 23-24 and its fill byte at 26, second item from 27, third from 31 with its length at
    // 33-34. In bits the first length is 8; in bytes the third is 2.
    return Bytes{0x03, 0x00, 0x00, 0x25, 0x02, 0xF0, 0x80,                          //
                 0x32, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x02, 0x00, 0x10, 0x00, 0x00,  // ack, 2 + 16
                 0x04, 0x03,                                                        // read, 3 items
                 0xFF, 0x04, 0x00, 0x08, 0x11, 0x00,                                // 8 bits, fill
                 0x0A, 0x00, 0x00, 0x00,                                            // refused
                 0xFF, 0x09, 0x00, 0x02, 0x22, 0x33};                               // 2 bytes
}
const DbArea kReadAreas[] = {{1, 0, 1}, {1, 4, 2}, {2, 0, 2}};

TEST(ItemsFrame, AReadReplyAnswersItemByItem) {
    std::uint16_t ref = 0;
    std::vector<ReadItemReply> items;
    // A returned Error that tests false means success; the reference and the items come back
    // through the last two arguments.
    ASSERT_FALSE(parseReadItemsReply(goodReadReply(), kReadAreas, ref, items));
    EXPECT_EQ(ref, 7);
    // The fill byte after 0x11 is skipped and does not show up in the data. A refused item keeps
    // its place in the list with its code and no data, so results still line up with the requested
    // areas.
    EXPECT_EQ(items, (std::vector<ReadItemReply>{
                         {0xFF, 0x04, {0x11}}, {0x0A, 0x00, {}}, {0xFF, 0x09, {0x22, 0x33}}}));
    EXPECT_EQ(readItemsReply(7, items), goodReadReply());

    // A refused item's length field does not count: the snap7 server says 4
    // and sends no data.
    Bytes snap7 = goodReadReply();
    // Offset 30 is the low byte of the refused item's length. If the parser believed it, it would
    // swallow the first 4 bytes of the third item as data.
    snap7[30] = 4;
    ASSERT_FALSE(parseReadItemsReply(snap7, kReadAreas, ref, items));
    EXPECT_EQ(items[1], (ReadItemReply{0x0A, 0x00, {}}));
    EXPECT_EQ(items[2], (ReadItemReply{0xFF, 0x09, {0x22, 0x33}}));
}

TEST(ItemsFrame, AReadReplyThatDoesNotAnswerItsJobGivesNoItems) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
        const char* error;
    };
    // The edits leave the header's length fields alone, so the errors come from walking the items.
    // Without the fill byte the walk slips by one: 0x0A is skipped as fill, the next four bytes
    // read as a refused item, the four after them as another, and one byte is left over.
    const Case cases[] = {
        {"two items", [](Bytes& b) { b[20] = 2; }, "s7: read reply carries 2 items, 3 requested"},
        {"four items", [](Bytes& b) { b[20] = 4; }, "s7: read reply carries 4 items, 3 requested"},
        {"cut in the last item", [](Bytes& b) { b.pop_back(); }, "s7: read reply ends inside item 3"},
        {"cut after the first", [](Bytes& b) { b.resize(27); }, "s7: read reply ends inside item 2"},
        {"a byte after the last", [](Bytes& b) { b.push_back(0); }, "s7: read reply has 1 bytes after its last item"},
        {"first item declares 16 bits", [](Bytes& b) { b[24] = 16; },
         "s7: read reply item 1 declares 16 bits, 8 requested"},
        {"third item declares 1 byte", [](Bytes& b) { b[34] = 1; }, "s7: read reply item 3 declares 1 bytes, 2 requested"},
        {"third item's transport size", [](Bytes& b) { b[32] = 0x07; },
         "s7: read reply item 3: transport size 0x07, bytes (0x04 or 0x09) requested"},
        {"no fill byte", [](Bytes& b) { b.erase(b.begin() + 26); }, "s7: read reply has 1 bytes after its last item"},
        {"shorter than its parameters", [](Bytes& b) { b.resize(20); },
         "ISO : Invalid Buffer passed to Send/Receive'20'"},
    };
    for (const Case& c : cases) {
        // Each edit works on a fresh copy, so cases do not build on one another.
        Bytes reply = goodReadReply();
        c.edit(reply);
        std::uint16_t ref = 0;
        std::vector<ReadItemReply> items;
        EXPECT_EQ(parseReadItemsReply(reply, kReadAreas, ref, items).text(), c.error) << c.name;
        // A failure in a late item must also drop the items read before it, or a caller could take
        // a partial answer for a full one.
        EXPECT_TRUE(items.empty()) << c.name;
    }
}

TEST(ItemsFrame, AWriteReplyCarriesOneCodePerItem) {
    const std::uint8_t codes[] = {0xFF, 0x05, 0xFF};
    const Bytes good = writeItemsReply(9, codes);
    // One code byte per item without headers or fill: the data length is 3, and the frame is 7 +
    // 12 + 2 + 3 = 24 (0x18).
    EXPECT_EQ(good, (Bytes{0x03, 0x00, 0x00, 0x18, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00, 0x00, 0x00, 0x09, 0x00,
                           0x02, 0x00, 0x03, 0x00, 0x00, 0x05, 0x03, 0xFF, 0x05, 0xFF}));
    std::uint16_t ref = 0;
    std::vector<std::uint8_t> got;
    ASSERT_FALSE(parseWriteItemsReply(good, 3, ref, got));
    EXPECT_EQ(ref, 9);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0xFF, 0x05, 0xFF}));

    EXPECT_EQ(parseWriteItemsReply(good, 2, ref, got).text(), "s7: write reply carries 3 items, 2 requested");
    Bytes longer = good;
    // The extra byte is not reflected in the length fields, so the frame contradicts its own
    // header and is refused before the codes are looked at. The shorter copy does the same the
    // other way round.
    longer.push_back(0xFF);
    EXPECT_EQ(parseWriteItemsReply(longer, 3, ref, got).text(), "ISO : Invalid PDU received");
    Bytes shorter(good.begin(), good.end() - 1);
    EXPECT_EQ(parseWriteItemsReply(shorter, 3, ref, got).text(), "ISO : Invalid PDU received");
    // The list held three codes from the successful parse above, so being empty here shows that a
    // failed parse clears old results.
    EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace tarnel::s7::wire
