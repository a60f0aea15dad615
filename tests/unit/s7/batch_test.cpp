// ReadMany and WriteMany of the S7 driver against the scripted controller:
// the jobs that reach it for tables of addresses (merging, the PDU length
// of 240 and 480, the 20-item cap), every answer the same as the single
// form's, return codes per item, a merged item refused and asked again
// point by point, replies that do not answer their job, a link lost
// mid-batch, the bit read-modify-write, and a client that leaves.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "client/fake_plc.h"
#include "core/client_presence.h"
#include "protocols/s7/s7.h"

namespace tarnel::s7 {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Bytes;
using testing::FakePlc;

std::shared_ptr<S7Driver> connectWithPdu(FakePlc& plc, std::uint16_t pdu) {
    // The handler is kept by the controller and runs when the driver connects, so it holds `pdu`
    // by value. It has to be set before NewS7Driver, which already performs the setup.
    plc.onSetup([pdu](const Bytes& job, int) { return Answer::send(testing::setupFor(job, pdu)); });
    const std::string a = plc.address();
    // The port is whatever follows the last colon of the controller's address; the host is fixed,
    // as the controller listens on loopback.
    CreateResult r = NewS7Driver("127.0.0.1", std::stoll(a.substr(a.rfind(':') + 1)), 0, 1, 2s);
    EXPECT_FALSE(r.err) << r.err.text();
    return std::static_pointer_cast<S7Driver>(r.driver);
}

// The jobs received from `from` on: "R DB1@0+8 DB2@0+1 | W DB1@3+1".
std::string jobsSeen(FakePlc& plc, std::size_t from = 0) {
    std::vector<std::string> jobs;
    std::vector<Bytes> all = plc.jobs();
    for (std::size_t k = from; k < all.size(); ++k) {
        std::vector<testing::Job> items = testing::parseItems(all[k]);
        // A job that yields no items shows as "?", and whatever is not a read shows as W. An
        // unexpected frame thus spoils the comparison and does not vanish from it.
        std::string s = items.empty() ? "?" : items[0].function == wire::kFunctionRead ? "R" : "W";
        // The address on the wire counts bits, so it is divided by 8: bit 800 is shown as byte
        // 100.
        for (const testing::Job& j : items) s += fmt::format(" DB{}@{}+{}", j.db, j.bit / 8, j.count);
        jobs.push_back(s);
    }
    return fmt::format("{}", fmt::join(jobs, " | "));
}

// "DB1.DBB0" .. in `n` bytes `step` apart.
std::vector<std::string> spaced(int n, const char* layout, int step, int db = 1) {
    std::vector<std::string> out;
    for (int k = 0; k < n; ++k) out.push_back(fmt::format("DB{}.{}{}", db, layout, k * step));
    return out;
}

// This sends one single read for each address, good ones at least, so the controller's job list
// grows. Check jobsSeen and the connection count before calling it.
void expectSameAsSingle(S7Driver& d, const std::vector<std::string>& addresses, const std::vector<ReadResult>& got) {
    // A size mismatch leaves this helper before anything is indexed, but not the calling test,
    // which goes on.
    ASSERT_EQ(got.size(), addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        ReadResult one = d.Read(addresses[i]);
        // Values are compared with ==, which a NaN fails even against itself; the stored bytes
        // must therefore not form one.
        EXPECT_EQ(got[i].value, one.value) << addresses[i];
        EXPECT_EQ(got[i].dataType, one.dataType) << addresses[i];
        EXPECT_EQ(got[i].err.text(), one.err.text()) << addresses[i];
    }
}

TEST(S7Batch, ReadsReachTheControllerInTheFewestJobsAndAnswerAsSingleReads) {
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        std::uint16_t pdu;
        std::string jobs;
    };
    std::string twentyFive480 = "R";
    std::string nineteen240 = "R";
    // The inner assignment opens the second job right before the first item that no longer fits, k
    // = 20 or k = 19, and yields the same string, to which the item itself is then added. Both
    // strings list the same 25 bytes and differ in where the bar stands.
    for (int k = 0; k < 25; ++k) {
        (k == 20 ? twentyFive480 += " | R" : twentyFive480) += fmt::format(" DB1@{}+1", k * 10);
        (k == 19 ? nineteen240 += " | R" : nineteen240) += fmt::format(" DB1@{}+1", k * 10);
    }
    // In the first case DBD0, DBW4, DBB6 and bit 7.7 fill bytes 0 to 7 without a gap and become
    // DB1@0+8. In DB2 nine unused bytes separate byte 0 from the word at 10, so these stay two
    // items. The three bad addresses leave no trace in the job, and DBW4, asked twice, is fetched
    // once.
    const Case cases[] = {
        {"merged bytes, other blocks, bad addresses left out",
         {"DB1.DBD0", "DB1.DBW4", "not an address", "DB1.DBB6", "DB2.DBX0.1", "DB70000.DBB0", "DB1.DBX7.7",
          "DB1.DBX7.8", "db2.dbw10", "DB1.DBW4"},
         480, "R DB1@0+8 DB2@0+1 DB2@10+2"},
        {"20 items to a job at 480", spaced(25, "DBB", 10), 480, twentyFive480},
        {"19 items to a job at 240", spaced(25, "DBB", 10), 240, nineteen240},
        {"a run of 400 bytes: one item at 480", spaced(100, "DBD", 4), 480, "R DB1@0+400"},
        {"the same at 240: items of at most 222 bytes, one per reply", spaced(100, "DBD", 4), 240,
         "R DB1@0+220 | R DB1@220+180"},
        {"only bad addresses: nothing sent", {"DB0.DBB0", "DB1.DBQ1", "DB1.DBX0"}, 480, ""},
    };
    for (const Case& c : cases) {
        FakePlc plc;
        Bytes memory(1024);
        // Since 7 and 61 share no factor, 61 bytes in a row are all different. A result cut from
        // the wrong place of a merged item therefore does not match by chance with a near
        // neighbour.
        for (std::size_t k = 0; k < memory.size(); ++k) memory[k] = static_cast<std::uint8_t>((k * 7 + 3) % 61);  // below 0x40: no NaN
        plc.store(1, 0, memory);
        // 0x02 sets bit 1 of byte 0, so DB2.DBX0.1 reads true, and the word at byte 10 is 0x8001,
        // with its top bit set.
        plc.store(2, 0, {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x01});
        auto d = connectWithPdu(plc, c.pdu);
        std::vector<ReadResult> got = d->ReadMany(c.addresses);
        // This has to come before expectSameAsSingle, whose own reads would be added to the list.
        EXPECT_EQ(jobsSeen(plc), c.jobs) << c.name;
        EXPECT_EQ(plc.accepted(), 1) << c.name;
        expectSameAsSingle(*d, c.addresses, got);
    }
}

TEST(S7Batch, EachReadItemAnswersItsOwnReturnCode) {
    FakePlc plc;
    plc.store(1, 1018, {0x12, 0x34});
    // A refused block answers its item alone; the other items of the job must still get their
    // data.
    plc.refuseBlock(3);
    auto d = connectWithPdu(plc, 480);
    // DB1.DBW1018 and DB1.DBD1022 merge into one item the controller
    // refuses (the double word lies past the block's end): both are asked
    // again on their own, once the link is back as after any refusal.
    const std::vector<std::string> addresses = {"DB1.DBB0", "DB3.DBW0", "DB1.DBW1018", "DB1.DBD1022", "DB1.DBB1"};
    // DBW1018 covers 1018 and 1019, DBD1022 covers 1022 to 1025. The gap of two bytes merges them
    // into 1018+8, which fails although the word alone is readable. Asking again per point keeps
    // the double word's error off the word.
    std::vector<ReadResult> got = d->ReadMany(addresses);
    // DB3.DBW0 is not asked again: its item held one point, so the refusal already is that point's
    // answer.
    EXPECT_EQ(jobsSeen(plc), "R DB1@0+2 DB1@1018+8 DB3@0+2 | R DB1@1018+2 DB1@1022+4");
    // The second connection is the one opened for the repeated points. The refusal of DBD1022 in
    // that job then leaves the driver disconnected again, as checked below.
    EXPECT_EQ(plc.accepted(), 2);
    EXPECT_FALSE(got[0].err);
    EXPECT_EQ(got[1].err.text(), "failed to read DB: CPU : Item not available");
    EXPECT_EQ(got[2].value, Value{std::int64_t{0x1234}});
    EXPECT_EQ(got[3].err.text(), "failed to read DB: CPU : Address out of range");
    EXPECT_FALSE(got[4].err);
    EXPECT_FALSE(d->isConnected());
    expectSameAsSingle(*d, addresses, got);
}

TEST(S7Batch, AReplyThatDoesNotAnswerItsJobFailsTheJobAndStopsTheBatch) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;  // of the first reply
        const char* error;
    };
    // Byte 20 of the reply is the item count, 23 and 24 are the first item's length, 11 and 12 the
    // PDU reference. The setup used reference 1 and the first job 2, so adding one gives the 3 in
    // the text.
    const Case cases[] = {
        {"an item short", [](Bytes& b) { --b[20]; }, "s7: read reply carries 18 items, 19 requested"},
        {"a byte more", [](Bytes& b) {
             b.push_back(0);
             // The TPKT length has to grow along with the frame; otherwise the added byte would
             // lie outside it and the item check would not meet it.
             ++b[3];
         },
         "s7: read reply has 1 bytes after its last item"},
        {"a length in bits for two bytes", [](Bytes& b) { b[24] = 16; },
         "s7: read reply item 1 declares 16 bits, 8 requested"},
        {"another job's reference", [](Bytes& b) { ++b[12]; }, "s7: reply PDU reference 3 does not match the request's 2"},
    };
    for (const Case& c : cases) {
        FakePlc plc;
        plc.onJob([&](const Bytes& req, int) {
            Answer a = plc.serveMemory(req);
            // Only the first job's reply is spoilt. A second job would get a good answer, so
            // wrongly going on would show as missing errors and not merely as another failure.
            if (plc.jobs().size() == 1) c.edit(a.bytes);
            return a;
        });
        auto d = connectWithPdu(plc, 240);
        std::vector<std::string> addresses = spaced(25, "DBB", 10);
        // The bad address sits among the good ones: it must keep its own error, and it shifts the
        // later results by one against the items of the job. A driver that confused item numbers
        // with table numbers would go wrong from here on.
        addresses.insert(addresses.begin() + 3, "DB1.DBZ0");
        std::vector<ReadResult> got = d->ReadMany(addresses);
        ASSERT_EQ(got.size(), 26u);
        // The six points that did not fit the first job stay unsent: after a reply that cannot be
        // trusted the batch ends.
        EXPECT_EQ(plc.jobs().size(), 1u) << c.name;
        EXPECT_EQ(got[3].err.text(), "unsupported S7 data layout type") << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (i == 3) continue;
            EXPECT_EQ(got[i].value, Value{}) << c.name << " " << addresses[i];
            const std::string failed = std::string("failed to read DB: ") + c.error;
            // The first 19 points (20 addresses with the bad one) were the job.
            EXPECT_EQ(got[i].err.text(),
                      i < 20 ? failed : "not sent: " + failed)
                << c.name << " " << addresses[i];
        }
        EXPECT_FALSE(d->isConnected()) << c.name;
    }
}

TEST(S7Batch, WritesGoOutInOrderInTheFewestJobsAndAnswerAsSingleWrites) {
    FakePlc plc;
    // 0xA5 is 1010 0101, with bits 1 and 6 clear. The two bit writes below set just these, so the
    // byte passes through 0xA7 to 0xE7 and any lost neighbour bit would show.
    plc.store(1, 3, {0xA5});
    auto d = connectWithPdu(plc, 480);
    // The table mixes writable items with four that fail before sending: DBQ0, 300 for a byte, bit
    // 9 and "yes" as a boolean. These split no job: DBD4, the second DBW0 and DBB8 still travel
    // together.
    const std::vector<WriteItem> items = {
        {"DB1.DBW0", Value{1.0}},     {"DB1.DBB2", Value{2.0}},      {"DB1.DBX3.1", Value{true}},
        {"DB1.DBD4", Value{1.5}},     {"DB1.DBW0", Value{"7"}},      {"DB1.DBQ0", Value{1.0}},
        {"DB1.DBB9", Value{300.0}},   {"DB1.DBX3.9", Value{true}},   {"DB1.DBB8", Value{0x42}},
        {"DB1.DBX3.7", Value{"yes"}}, {"DB1.DBX3.6", Value{"TRUE"}},
    };
    std::vector<Error> got = d->WriteMany(items);
    // Each bit is a read and a write of byte 3, placed between the jobs around it. The second DBW0
    // may share a job with DBD4 because the first DBW0 has already gone out.
    EXPECT_EQ(jobsSeen(plc), "W DB1@0+2 DB1@2+1 | R DB1@3+1 | W DB1@3+1 | W DB1@4+4 DB1@0+2 DB1@8+1 | R DB1@3+1 | W DB1@3+1");
    // The second DBW0 wins with 00 07, which order alone guarantees. Byte 3 holds both bits, and
    // 3F C0 00 00 is 1.5 as a REAL.
    EXPECT_EQ(plc.load(1, 0, 9), (Bytes{0x00, 0x07, 0x02, 0xE7, 0x3F, 0xC0, 0x00, 0x00, 0x42}));
    // Taken before the single writes below, so the last check can tell that those really reached
    // the controller and did not merely agree on errors.
    const std::size_t sent = plc.jobs().size();
    ASSERT_EQ(got.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(got[i].text(), d->Write(items[i].address, items[i].value).text()) << items[i].address;
    EXPECT_EQ(got[5].text(), "unsupported S7 register write type: DBQ0");
    EXPECT_EQ(got[9].text(), "cannot parse \"yes\" as boolean");
    EXPECT_GT(plc.jobs().size(), sent);
}

TEST(S7Batch, EachWriteItemAnswersItsOwnReturnCode) {
    FakePlc plc;
    plc.refuseBlock(3);
    auto d = connectWithPdu(plc, 480);
    const std::vector<WriteItem> items = {
        {"DB1.DBB0", Value{1.0}}, {"DB3.DBB0", Value{2.0}}, {"DB1.DBD1022", Value{1.0}}, {"DB1.DBB1", Value{3.0}},
        {"DB3.DBX0.0", Value{true}}, {"DB1.DBB2", Value{4.0}},
    };
    std::vector<Error> got = d->WriteMany(items);
    // The refused items take nothing from their neighbours in the first job. For the bit in DB3
    // the read is already refused, so no write follows it; the batch then goes on with DBB2.
    EXPECT_EQ(jobsSeen(plc), "W DB1@0+1 DB3@0+1 DB1@1022+4 DB1@1+1 | R DB3@0+1 | W DB1@2+1");
    EXPECT_FALSE(got[0]);
    EXPECT_EQ(got[1].text(), "failed to write S7 DB: CPU : Item not available");
    EXPECT_EQ(got[2].text(), "failed to write S7 DB: CPU : Address out of range");
    EXPECT_FALSE(got[3]);
    EXPECT_EQ(got[4].text(), "failed to read DB for modifying bit: CPU : Item not available");
    EXPECT_FALSE(got[5]);
    EXPECT_EQ(plc.load(1, 0, 3), (Bytes{1, 3, 4}));
    // The first connection ends with the refusals in the first job, the second with the refused
    // read for the bit, and the third carries the last write. The count is taken before the single
    // writes, which reconnect as well.
    EXPECT_EQ(plc.accepted(), 3) << "each job after a refusal reconnected first";
    for (std::size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(got[i].text(), d->Write(items[i].address, items[i].value).text()) << items[i].address;
}

TEST(S7Batch, ALinkLostMidBatchLeavesTheLaterItemsUnsent) {
    FakePlc plc;
    plc.onJob([&](const Bytes& req, int) {
        // The job is already in the list when the handler runs, so 2 means the second one. Hanging
        // up before serveMemory leaves its values out of the memory.
        if (plc.jobs().size() == 2) return Answer::hangUp();
        return plc.serveMemory(req);
    });
    auto d = connectWithPdu(plc, 240);
    std::vector<WriteItem> items;
    for (const std::string& a : spaced(25, "DBD", 4)) items.push_back({a, Value{2.0}});
    std::vector<Error> got = d->WriteMany(items);
    // Double words go 11 to a job at 240: the second job is lost, the third
    // never sent.
    EXPECT_EQ(plc.jobs().size(), 2u);
    ASSERT_EQ(got.size(), 25u);
    // Item 11 is the first of the lost job. Its text is the reference for the rest: items 11 to 21
    // share it, and 22 to 24 carry it behind "not sent: ".
    const std::string lost = got[11].text();
    // The prefix alone is compared, since what follows depends on how the loss of the link was
    // noticed.
    EXPECT_EQ(lost.rfind("failed to write S7 DB: ", 0), 0u) << lost;
    for (std::size_t i = 0; i < 25; ++i) {
        if (i < 11) EXPECT_FALSE(got[i]) << i;
        else if (i < 22) EXPECT_EQ(got[i].text(), lost) << i;
        else EXPECT_EQ(got[i].text(), "not sent: " + lost) << i;
    }
    // Bytes 40 to 43 are item 10, the last of the first job, with 2.0 as 40 00 00 00. Bytes 44 to
    // 47 belong to item 11 and are still zero.
    EXPECT_EQ(plc.load(1, 40, 8), (Bytes{0x40, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(d->isConnected());

    // A reconnect that fails answers every item still to go with its text.
    plc.onConnect([](const Bytes& req, int connection) {
        return connection == 0 ? Answer::send(testing::confirmFor(req)) : Answer::hangUp();
    });
    std::vector<ReadResult> reads = d->ReadMany(std::vector<std::string>{"DB1.DBB0", "DB9.DBB0", "DB1.DBZ0"});
    EXPECT_EQ(reads[0].err.text().rfind("reconnection failed: S7 TCP connection failed: ", 0), 0u) << reads[0].err.text();
    EXPECT_EQ(reads[1].err.text(), reads[0].err.text());
    // A bad address keeps its own text even then, as it would not have been sent anyway.
    EXPECT_EQ(reads[2].err.text(), "unsupported S7 data layout type");
}

TEST(S7Batch, AClientThatLeftMidBatchGetsNothingMoreSent) {
    FakePlc plc;
    auto d = connectWithPdu(plc, 240);
    // Atomic because the controller's handler clears it while the driver's presence check reads
    // it.
    std::atomic<bool> there{true};
    plc.onJob([&](const Bytes& req, int) {
        there = false;  // gone while its first job is answered
        return plc.serveMemory(req);
    });
    // Declared outside the block, which ends the presence scope before the results are examined.
    std::vector<ReadResult> got;
    {
        auto check = [&] { return there.load(); };
        ClientPresenceScope presence(check);
        got = d->ReadMany(spaced(25, "DBB", 10));
    }
    // Presence is asked again between jobs. The first job was already under way when the client
    // left, so its 19 answers are complete; the other six points get the text for a client that
    // has gone.
    EXPECT_EQ(plc.jobs().size(), 1u);
    for (std::size_t i = 0; i < 25; ++i) {
        if (i < 19) EXPECT_FALSE(got[i].err) << i;
        else EXPECT_EQ(got[i].err.text(), kClientGoneText) << i;
    }
    // Stopping between two jobs leaves no reply outstanding, so the link remains usable and is
    // kept.
    EXPECT_TRUE(d->isConnected());
}

}  // namespace
}  // namespace tarnel::s7
