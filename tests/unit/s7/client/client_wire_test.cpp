// Our S7 client on the wire against a scripted controller over loopback
// sockets: the handshakes, data-block reads and writes, every failure text
// of the client, the timeouts, idle closing with transparent reopening,
// Close, and independence and serialisation under concurrent use.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "fake_plc.h"
#include "protocols/s7/client/client.h"
#include "wire_peer.h"

namespace tarnel::s7 {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Bytes;
using testing::FakePlc;

using tarnel::testing::eventually;

std::unique_ptr<S7Client> clientFor(const std::string& address, std::chrono::nanoseconds timeout = 1s,
                                    std::chrono::nanoseconds idle = 10s, std::int64_t rack = 0, std::int64_t slot = 1) {
    // The settings take rack and slot before the two durations, unlike this helper's parameters.
    // Nothing is dialled here: until Connect, a request ends in the "is null" text.
    return std::make_unique<S7Client>(ClientSettings{address, rack, slot, timeout, idle});
}

Bytes readDB(S7Client& c, std::uint16_t db, std::uint32_t start, std::size_t n, Error& err) {
    // The buffer's size is the length of the request, so `n` must be set here and not after the
    // read. On an error the returned bytes mean nothing; look at `err` first.
    Bytes out(n);
    err = c.ReadDB(db, start, out);
    return out;
}

// Lines written to standard error while `f` runs.
template <class F>
std::vector<std::string> logLines(F f) {
    ::testing::internal::CaptureStderr();
    // `f` has to be a callable of its own: an ASSERT that fails inside returns from `f` alone, so
    // the capture below is still ended. A capture left open would break the next one.
    f();
    std::string all = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        // The last line may lack its newline. For "a\nb" the second search finds nothing, the end
        // becomes 3, and `at` moves to 4, which ends the loop.
        if (end == std::string::npos) end = all.size();
        lines.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string withAddress(std::string text, const std::string& address) {
    // The controller's port differs from run to run, so tables write "{addr}", six characters, and
    // have it filled in here. The first occurrence is replaced; a text without it passes
    // unchanged.
    if (auto at = text.find("{addr}"); at != std::string::npos) text.replace(at, 6, address);
    return text;
}

TEST(S7ClientWire, HandshakesThenReadsAndWrites) {
    FakePlc plc;
    plc.store(7, 100, {0x40, 0x48, 0xF5, 0xC3});
    // Slot 2 in place of the helper's default 1, so that the slot can be recognised in the connect
    // request below.
    auto c = clientFor(plc.address(), 1s, 10s, 0, 2);
    std::vector<std::string> lines = logLines([&] {
        ASSERT_FALSE(c->Connect());
        Error err;
        EXPECT_EQ(readDB(*c, 7, 100, 4, err), (Bytes{0x40, 0x48, 0xF5, 0xC3}));
        EXPECT_FALSE(err) << err.text();
        const Bytes word = {0xFF, 0xFE};
        EXPECT_FALSE(c->WriteDB(7, 1, word));
        // The write starts at byte 1, and the zeros on both sides show that it touched neither
        // neighbour.
        EXPECT_EQ(plc.load(7, 0, 4), (Bytes{0x00, 0xFF, 0xFE, 0x00}));
        EXPECT_EQ(readDB(*c, 7, 1, 2, err), word);
    });
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_EQ(c->pduLength(), 480);

    ASSERT_EQ(plc.connectRequests().size(), 1u);
    // Byte 3 is the frame's length, 0x16 = 22, and the last byte is the slot, 2, in rack 0.
    EXPECT_EQ(plc.connectRequests()[0], (Bytes{0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,
                                               0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02}));
    ASSERT_EQ(plc.setupRequests().size(), 1u);
    // The last two bytes, 01 E0, ask for a PDU length of 480. Bytes 11 and 12 hold reference 1, so
    // the first job after the setup uses 2.
    EXPECT_EQ(plc.setupRequests()[0], (Bytes{0x03, 0x00, 0x00, 0x19, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x00,
                                             0x01, 0x00, 0x08, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01,
                                             0xE0}));
    std::vector<Bytes> jobs = plc.jobs();
    ASSERT_EQ(jobs.size(), 3u);
    // The address is sent in bits: byte 100 is bit 800, the closing 00 03 20. Before it stand the
    // count, 00 04, and the block, 00 07.
    EXPECT_EQ(jobs[0], (Bytes{0x03, 0x00, 0x00, 0x1F, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00,
                              0x0E, 0x00, 0x00, 0x04, 0x01, 0x12, 0x0A, 0x10, 0x02, 0x00, 0x04, 0x00, 0x07, 0x84,
                              0x00, 0x03, 0x20}));
    // Byte 1 becomes bit address 00 00 08. In the data part the length 00 10 is 16 bits for the
    // two bytes that follow, whereas the count in the item, 00 02, is in bytes.
    EXPECT_EQ(jobs[1], (Bytes{0x03, 0x00, 0x00, 0x25, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x00, 0x03,
                              0x00, 0x0E, 0x00, 0x06, 0x05, 0x01, 0x12, 0x0A, 0x10, 0x02, 0x00, 0x02, 0x00,
                              0x07, 0x84, 0x00, 0x00, 0x08, 0x00, 0x04, 0x00, 0x10, 0xFF, 0xFE}));
    EXPECT_EQ(testing::parseJob(jobs[2]).ref, 4) << "every job has a reference of its own";
    EXPECT_EQ(plc.accepted(), 1);
}

// Each case replaces one of the two steps and leaves the other empty, so the failure can be laid
// to that step.
struct HandshakeCase {
    const char* name;
    FakePlc::Step connect;  // empty: the usual confirm
    FakePlc::Step setup;    // empty: the usual reply
    const char* text;
};

Answer sendBytes(Bytes b) { return Answer::send(std::move(b)); }

TEST(S7ClientWire, HandshakeFailures) {
    // Wraps an edit into a step. It starts from the valid confirm to the request actually
    // received, so the edit is the one thing wrong with it. The returned function outlives this
    // call and therefore holds the edit by value.
    auto confirm = [](auto edit) {
        return [edit](const Bytes& cr, int) {
            Bytes b = testing::confirmFor(cr);
            edit(b);
            return sendBytes(b);
        };
    };
    // The same for the setup reply, which would otherwise agree on 480.
    auto setup = [](auto edit) {
        return [edit](const Bytes& job, int) {
            Bytes b = testing::setupFor(job, 480);
            edit(b);
            return sendBytes(b);
        };
    };
    // Where bytes are added or removed, byte 3 is set to the new size, so the frame is consistent
    // and its size alone is wrong. Bytes 17 and 18 are the error class and code, 25 and 26 the
    // agreed PDU length. 32 bytes is 12 + 12 + 4 + 4, a job that writes four bytes. The length
    // 0x01E8 is 488, one more than 480 plus 7 framing bytes; nothing follows those four bytes, so
    // the client must decide from the header and not wait for the rest.
    const HandshakeCase cases[] = {
        {"disconnect request instead of a confirm", confirm([](Bytes& b) { b[5] = 0x80; }), {}, "errIsoConnect"},
        {"the request echoed", [](const Bytes& cr, int) { return sendBytes(cr); }, {}, "errIsoConnect"},
        {"21-byte confirm", confirm([](Bytes& b) { b.pop_back(); b[3] = 21; }), {}, "ISO : Invalid PDU received"},
        {"23-byte confirm", confirm([](Bytes& b) { b.push_back(0); b[3] = 23; }), {}, "ISO : Invalid PDU received"},
        {"TPKT length 10", [](const Bytes&, int) { return sendBytes({3, 0, 0, 10, 2, 0xD0, 0, 0, 0, 0}); }, {},
         "ISO : Invalid PDU received"},
        {"hang-up instead of a confirm", [](const Bytes&, int) { return Answer::hangUp(); }, {},
         "read tcp {addr}: EOF"},
        {"silence instead of a confirm", [](const Bytes&, int) { return Answer::silence(); }, {},
         "read tcp {addr}: i/o timeout"},
        {"setup error class", {}, setup([](Bytes& b) { b[17] = 0x81; }), "CLI : Error in PDU negotiation"},
        {"setup error code", {}, setup([](Bytes& b) { b[18] = 0x04; }), "CLI : Error in PDU negotiation"},
        {"PDU length zero", {}, setup([](Bytes& b) { b[25] = b[26] = 0; }), "CLI : Error in PDU negotiation"},
        {"PDU length 31, one short of a 4-byte write", {}, setup([](Bytes& b) { b[25] = 0; b[26] = 31; }),
         "s7: agreed PDU length 31 is below the 32 bytes a one-item job needs"},
        {"PDU length 1", {}, setup([](Bytes& b) { b[25] = 0; b[26] = 1; }),
         "s7: agreed PDU length 1 is below the 32 bytes a one-item job needs"},
        {"26-byte setup reply", {}, setup([](Bytes& b) { b.pop_back(); b[3] = 26; }),
         "CLI : Error in PDU negotiation"},
        {"setup TPKT length 488", {}, [](const Bytes&, int) { return sendBytes({3, 0, 1, 0xE8}); },
         "CLI : Error in PDU negotiation"},
        {"silence instead of a setup reply", {}, [](const Bytes&, int) { return Answer::silence(); },
         "read tcp {addr}: i/o timeout"},
    };
    for (const HandshakeCase& c : cases) {
        FakePlc plc;
        if (c.connect) plc.onConnect(c.connect);
        if (c.setup) plc.onSetup(c.setup);
        // The silent cases last the full timeout, so it is kept short.
        auto client = clientFor(plc.address(), 300ms);
        Error err = client->Connect();
        EXPECT_EQ(err.text(), withAddress(c.text, plc.address())) << c.name;
        // The controller notices the close on its own side a little later, so the check polls.
        EXPECT_TRUE(eventually([&] { return plc.ended() == 1; })) << c.name << ": the client dropped the connection";
        Error readErr;
        readDB(*client, 1, 0, 1, readErr);
        // A failed Connect leaves the client as if it had never connected. A request then ends at
        // once, unlike after a connection that had been set up and was lost, which the next
        // request reopens.
        EXPECT_EQ(readErr.text(), "Connection to address " + plc.address() + " is null") << c.name;
        EXPECT_EQ(plc.accepted(), 1) << c.name << ": a failed Connect is not retried by requests";
    }
}

TEST(S7ClientWire, EmptyTpktsAreSkipped) {
    // A whole frame with no content: four bytes of TPKT and three of data TPDU make the length 7.
    const Bytes empty = {0x03, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x80};
    FakePlc plc;
    plc.onConnect([&](const Bytes& cr, int) {
        Bytes b = empty;
        Bytes cc = testing::confirmFor(cr);
        // Everything goes out in one send, so the client has to cut the stream by the frame
        // lengths and not by what one receive delivers.
        b.insert(b.end(), cc.begin(), cc.end());
        return sendBytes(b);
    });
    plc.onJob([&](const Bytes& job, int) {
        Bytes b = empty;
        // Two empty frames this time: skipping a single one would not be enough.
        b.insert(b.end(), empty.begin(), empty.end());
        Bytes reply = plc.serveMemory(job).bytes;
        b.insert(b.end(), reply.begin(), reply.end());
        return sendBytes(b);
    });
    plc.store(3, 0, {0x5A});
    auto c = clientFor(plc.address());
    ASSERT_FALSE(c->Connect());
    Error err;
    EXPECT_EQ(readDB(*c, 3, 0, 1, err), Bytes{0x5A});
    EXPECT_FALSE(err) << err.text();
}

TEST(S7ClientWire, ItemReturnCodesLeaveTheConnectionInStep) {
    // The first four codes have texts of their own; 0x01, 0x00 and 0xFE all end in the general
    // one. 0x00 has to count as a refusal too, since a good item answers 0xFF.
    const std::pair<std::uint8_t, const char*> codes[] = {
        {0x05, "CPU : Address out of range"},
        {0x06, "CPU : Invalid Transport size"},
        {0x07, "CPU : Data size mismatch"},
        {0x0A, "CPU : Item not available"},
        {0x01, "CLI : function refused by CPU (Unknown error)"},
        {0x00, "CLI : function refused by CPU (Unknown error)"},
        {0xFE, "CLI : function refused by CPU (Unknown error)"},
    };
    FakePlc plc;
    std::atomic<int> refuse{-1};  // the code to answer the next job with
    plc.onJob([&](const Bytes& job, int) {
        // Taking the code puts -1 back in the same step, so one job is refused and the next is
        // served again. That lets the loop check a good read right after each refusal without
        // disarming anything.
        int code = refuse.exchange(-1);
        if (code < 0) return plc.serveMemory(job);
        auto rc = static_cast<std::uint8_t>(code);
        testing::Job j = testing::parseJob(job);
        // The refusal has to match the job's function, as read and write replies are built
        // differently; a refused read item carries no data.
        if (j.function == wire::kFunctionRead) return sendBytes(wire::readReply({j.ref, rc, 0x00, {}}));
        return sendBytes(wire::writeReply({j.ref, rc}));
    });
    plc.store(1, 0, {0x11, 0x22});
    auto c = clientFor(plc.address());
    ASSERT_FALSE(c->Connect());
    for (auto [code, text] : codes) {
        refuse = code;
        Error err;
        readDB(*c, 1, 0, 2, err);
        EXPECT_EQ(err.text(), text) << "read, code " << int(code);
        refuse = code;
        const Bytes data = {0x33};
        EXPECT_EQ(c->WriteDB(1, 0, data).text(), text) << "write, code " << int(code);
        // The memory still holds 11 22: the refused write of 33 changed nothing, and this reply
        // belongs to this request, so no bytes were left over on the link.
        EXPECT_EQ(readDB(*c, 1, 0, 2, err), (Bytes{0x11, 0x22}));
        EXPECT_FALSE(err) << err.text();
    }
    EXPECT_EQ(plc.accepted(), 1) << "refused items do not cost the connection";
}

struct BadReply {
    const char* name;
    bool write;
    // The reply is built from the reference of the request, so a case is wrong in its reference
    // only where it says so.
    std::function<Bytes(std::uint16_t ref)> reply;
    const char* text;
    bool hangUp = false;  // close after the reply
    std::size_t count = 2;  // bytes read
};

// A read reply frame: TPKT 0-3, data TPDU 4-6, S7 header 7-18 (PDU reference
// 11-12, data length 15-16), function and item count 19-20, then the item:
// return code 21, transport size 22, length 23-24, data from 25.
Bytes editedRead(wire::ReadReply r, const std::function<void(Bytes&)>& edit) {
    Bytes b = wire::readReply(r);
    edit(b);
    return b;
}

// One byte more than the item declares, the frame's lengths grown to match.
void extraByte(Bytes& b) {
    b.push_back(0x05);
    // For a 4-byte read the frame grows from 29 to 30 bytes and its data part from 8 to 9, while
    // the item still declares 32 bits. The lengths here are small enough for their low bytes alone
    // to change.
    ++b[3];
    ++b[16];
}

TEST(S7ClientWire, BadRepliesDropTheConnection) {
    // A complete, good read reply of 0xEE bytes: it must never be taken for
    // the answer to a later request.
    auto stale = [](std::uint16_t ref) { return wire::readReply({ref, 0xFF, 0x04, {0xEE, 0xEE}}); };
    // Puts a second frame directly behind the first, in the same send. It takes `a` by value, so
    // the extension is made on a copy.
    auto then = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Transport size 0x04 gives its length in bits and 0x09 in bytes, so 24 under the first and 3
    // under the second both mean three bytes where four were asked. The cases vary the declared
    // length and the bytes carried separately, since either one can be wrong alone. The reference
    // in the texts is 2, as the setup used 1.
    const BadReply cases[] = {
        {"error acknowledgement without data", false,
         [](std::uint16_t) {
             // Byte 3, 0x13, is the 19 that the error text ends with; the next case has 16 in both
             // places. Here the error text comes from the frame's size, not from the error bytes
             // 81 04 at its end.
             return Bytes{0x03, 0x00, 0x00, 0x13, 0x02, 0xF0, 0x80, 0x32, 0x02, 0x00,
                          0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x81, 0x04};
         },
         "ISO : Invalid Buffer passed to Send/Receive'19'"},
        {"smallest frame", false, [](std::uint16_t) { return Bytes{3, 0, 0, 16, 2, 0xF0, 0x80, 0x32, 3, 0, 0, 0, 0, 0, 0, 0}; },
         "ISO : Invalid Buffer passed to Send/Receive'16'"},
        {"TPKT length 15, then a good reply", false,
         [&](std::uint16_t ref) { return then({3, 0, 0, 15, 2, 0xF0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}, stale(ref)); },
         "s7: invalid pdu"},
        {"TPKT length 488, then a good reply", false,
         [&](std::uint16_t ref) { return then({3, 0, 0x01, 0xE8}, stale(ref)); }, "s7: invalid pdu"},
        {"TPKT length 0", false, [](std::uint16_t) { return Bytes{3, 0, 0, 0}; }, "s7: invalid pdu"},
        {"reply cut short", false, [&](std::uint16_t ref) { Bytes b = stale(ref); b.pop_back(); return b; },
         "read tcp {addr}: EOF", true},
        {"read reply with one byte of two", false,
         [](std::uint16_t ref) { return wire::readReply({ref, 0xFF, 0x04, {0xEE}}); },
         "s7: read reply carries 1 data bytes, 2 requested"},
        {"24 bits declared for a 4-byte read", false,
         [](std::uint16_t ref) { return editedRead({ref, 0xFF, 0x04, {1, 2, 3, 4}}, [](Bytes& b) { b[24] = 24; }); },
         "s7: read reply item declares 24 bits, 32 requested", false, 4},
        {"24 bits declared and three bytes carried for a 4-byte read", false,
         [](std::uint16_t ref) { return wire::readReply({ref, 0xFF, 0x04, {1, 2, 3}}); },
         "s7: read reply carries 3 data bytes, 4 requested", false, 4},
        {"a byte beyond the 32 bits declared", false,
         [](std::uint16_t ref) { return editedRead({ref, 0xFF, 0x04, {1, 2, 3, 4}}, extraByte); },
         "s7: read reply carries 5 data bytes, 4 requested", false, 4},
        {"40 bits declared for a 4-byte read", false,
         [](std::uint16_t ref) { return editedRead({ref, 0xFF, 0x04, {1, 2, 3, 4}}, [](Bytes& b) { b[24] = 40; }); },
         "s7: read reply item declares 40 bits, 32 requested", false, 4},
        {"octet string declaring 3 bytes for 4", false,
         [](std::uint16_t ref) { return editedRead({ref, 0xFF, 0x09, {1, 2, 3, 4}}, [](Bytes& b) { b[24] = 3; }); },
         "s7: read reply item declares 3 bytes, 4 requested", false, 4},
        {"transport size REAL for bytes", false,
         [](std::uint16_t ref) { return wire::readReply({ref, 0xFF, 0x07, {1, 2, 3, 4}}); },
         "s7: read reply transport size 0x07, bytes (0x04 or 0x09) requested", false, 4},
        {"transport size BIT for bytes", false,
         [](std::uint16_t ref) { return wire::readReply({ref, 0xFF, 0x03, {1, 2}}); },
         "s7: read reply transport size 0x03, bytes (0x04 or 0x09) requested"},
        {"read reply with the setup's PDU reference", false,
         [](std::uint16_t ref) { return wire::readReply({static_cast<std::uint16_t>(ref - 1), 0xFF, 0x04, {1, 2}}); },
         "s7: reply PDU reference 1 does not match the request's 2"},
        {"refused item under another PDU reference", false,
         [](std::uint16_t ref) { return wire::readReply({static_cast<std::uint16_t>(ref + 1), 0x05, 0x00, {}}); },
         "s7: reply PDU reference 3 does not match the request's 2"},
        {"write reply under another PDU reference", true,
         [](std::uint16_t ref) { return wire::writeReply({static_cast<std::uint16_t>(ref + 1), 0xFF}); },
         "s7: reply PDU reference 3 does not match the request's 2"},
        {"write reply of 23 bytes", true,
         [](std::uint16_t ref) { Bytes b = wire::writeReply({ref, 0xFF}); b.push_back(0); b[3] = 23; return b; },
         "ISO : Invalid PDU received"},
        {"write reply of 21 bytes, then a good one", true,
         [](std::uint16_t ref) {
             // A good write reply has 22 bytes. One is taken off and the length set to 21, so the
             // short frame is complete in itself and the good one starts right behind it.
             Bytes b = wire::writeReply({ref, 0xFF});
             b.pop_back();
             b[3] = 21;
             Bytes good = wire::writeReply({ref, 0xFF});
             // The good frame bears the same reference, so the client may not skip the short one
             // and take this as its answer.
             b.insert(b.end(), good.begin(), good.end());
             return b;
         },
         "ISO : Invalid PDU received"},
    };
    for (const BadReply& c : cases) {
        FakePlc plc;
        plc.onJob([&](const Bytes& job, int connection) {
            // Just the first connection answers badly. The one opened after the drop is served
            // from memory, so the read at the end can succeed.
            if (connection > 0) return plc.serveMemory(job);
            // The connection stays open after the bad reply unless the case
            // needs the hang-up: only the client's own close may end it.
            Answer a = sendBytes(c.reply(testing::parseJob(job).ref));
            a.close = c.hangUp;
            return a;
        });
        plc.store(1, 0, {0x01, 0x02});
        auto client = clientFor(plc.address());
        ASSERT_FALSE(client->Connect());
        Error err;
        if (c.write) {
            const Bytes data = {0x01, 0x02};
            // The write carries the bytes already stored, so the read at the end expects 01 02 in
            // every case, whether or not a write came first.
            err = client->WriteDB(1, 0, data);
        } else {
            readDB(*client, 1, 0, c.count, err);
        }
        EXPECT_EQ(err.text(), withAddress(c.text, plc.address())) << c.name;
        // The close is the client's own doing in all cases but the one that hangs up. Without it,
        // bytes left over from the bad reply would be read as the answer to the next request.
        EXPECT_TRUE(eventually([&] { return plc.ended() == 1; })) << c.name << ": the client dropped the connection";
        // The caller does not call Connect again: once a connection has been set up, a request
        // after a drop restores it by itself.
        EXPECT_EQ(readDB(*client, 1, 0, 2, err), (Bytes{0x01, 0x02})) << c.name;
        EXPECT_FALSE(err) << c.name << ": " << err.text();
        EXPECT_EQ(plc.connectRequests().size(), 2u) << c.name << ": the next request reconnected";
        EXPECT_EQ(plc.setupRequests().size(), 2u) << c.name;
    }
}

TEST(S7ClientWire, SilenceEndsAtTheTimeoutWithOneLogLine) {
    FakePlc plc;
    plc.onJob([&](const Bytes& job, int connection) {
        // The first connection never answers a job; the second serves it, so the same request can
        // fail once and then pass.
        return connection == 0 ? Answer::silence() : plc.serveMemory(job);
    });
    auto c = clientFor(plc.address(), 200ms);
    ASSERT_FALSE(c->Connect());
    Error err;
    // The lines are captured around this one read, so what Connect may log is not counted.
    std::vector<std::string> lines = logLines([&] { readDB(*c, 1, 0, 4, err); });
    EXPECT_EQ(err.text(), "read tcp " + plc.address() + ": i/o timeout");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("timeout"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("read tcp " + plc.address() + ": i/o timeout"), std::string::npos) << lines[0];
    // A timeout must end the connection as well: a late reply would otherwise meet the next
    // request.
    EXPECT_TRUE(eventually([&] { return plc.ended() == 1; }));
    // The reconnect that this read needs is silent; a timeout is logged once, when it happens.
    lines = logLines([&] { readDB(*c, 1, 0, 4, err); });
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(lines.empty());
}

TEST(S7ClientWire, IdleCloseThenTransparentReopen) {
    FakePlc plc;
    // The second connection agrees on a smaller PDU: proof that the setup
    // ran again.
    plc.onSetup([](const Bytes& job, int connection) {
        return sendBytes(testing::setupFor(job, connection == 0 ? 480 : 240));
    });
    plc.store(2, 8, {0xAB});
    // The idle time of 150 ms is well below the timeout of 1 s, so the end awaited below comes
    // from idling and not from a request that waited too long.
    auto c = clientFor(plc.address(), 1s, 150ms);
    ASSERT_FALSE(c->Connect());
    Error err;
    EXPECT_EQ(readDB(*c, 2, 8, 1, err), Bytes{0xAB});
    // Read before the idle close, because the second setup replaces the value.
    EXPECT_EQ(c->pduLength(), 480);
    EXPECT_TRUE(eventually([&] { return plc.ended() == 1; })) << "the idle timer closed the connection";
    const Bytes data = {0xCD};
    EXPECT_FALSE(c->WriteDB(2, 8, data)) << "the next request reopens, handshakes included";
    EXPECT_EQ(plc.load(2, 8, 1), data);
    // Two connections, two handshakes and two jobs: the write was sent once, on the new
    // connection, and not tried first on the old one.
    EXPECT_EQ(plc.accepted(), 2);
    EXPECT_EQ(plc.connectRequests().size(), 2u);
    EXPECT_EQ(plc.setupRequests().size(), 2u);
    EXPECT_EQ(c->pduLength(), 240);
    EXPECT_EQ(plc.jobs().size(), 2u);
}

TEST(S7ClientWire, CloseThenRequestsGiveTheNullText) {
    FakePlc plc;
    auto c = clientFor(plc.address());
    const std::string null = "Connection to address " + plc.address() + " is null";
    Error err;
    // A request never makes the first connection by itself; that takes Connect.
    readDB(*c, 1, 0, 1, err);
    EXPECT_EQ(err.text(), null) << "before the first Connect";

    ASSERT_FALSE(c->Connect());
    readDB(*c, 1, 0, 1, err);
    EXPECT_FALSE(err);
    EXPECT_FALSE(c->Close());
    EXPECT_TRUE(eventually([&] { return plc.ended() == 1; }));
    // After Close the client stays closed. This is the difference from an idle close, where the
    // next request reopens, and the count of one connection below confirms it.
    readDB(*c, 1, 0, 1, err);
    EXPECT_EQ(err.text(), null);
    const Bytes one = {1};
    EXPECT_EQ(c->WriteDB(1, 0, one).text(), null);
    EXPECT_FALSE(c->Close()) << "closing a closed client is harmless";
    EXPECT_EQ(plc.accepted(), 1);
    EXPECT_EQ(plc.jobs().size(), 1u);

    // Connect is the way back after Close, and the same client object can be used again.
    ASSERT_FALSE(c->Connect());
    EXPECT_FALSE(c->WriteDB(1, 0, one));
    EXPECT_EQ(plc.accepted(), 2);
}

TEST(S7ClientWire, AddressWithoutPortGetsTheIsoTsapPort) {
    // No connection is attempted to this address: the client is only built, and the read fails
    // because Connect was not called.
    auto c = clientFor("10.9.8.7");
    EXPECT_EQ(c->settings().address, "10.9.8.7:102");
    Error err;
    readDB(*c, 1, 0, 1, err);
    EXPECT_EQ(err.text(), "Connection to address 10.9.8.7:102 is null");
    // A port that is given stays as it is.
    EXPECT_EQ(clientFor("127.0.0.1:1102")->settings().address, "127.0.0.1:1102");
    // There is no agreed length before a setup has run, hence 0.
    EXPECT_EQ(c->pduLength(), 0);
}

TEST(S7ClientWire, RefusedBeforeAnythingIsSent) {
    FakePlc plc;
    auto c = clientFor(plc.address());
    ASSERT_FALSE(c->Connect());
    Error err;
    // 480 less the 18 bytes that a read reply needs around its data leaves 462.
    Bytes big = readDB(*c, 1, 0, 462, err);
    EXPECT_FALSE(err) << "the largest read fills the largest frame: " << err.text();
    // A write needs 28 bytes around its data, 12 + 12 + 4, so 452 is the most at 480. The larger
    // overhead is in the request here, while for reads it is the reply that sets the limit.
    const Bytes block(452, 0x5C);
    EXPECT_FALSE(c->WriteDB(1, 0, block)) << "the largest write";
    ASSERT_EQ(plc.jobs().size(), 2u);

    readDB(*c, 1, 0, 463, err);
    EXPECT_EQ(err.text(), "s7: request of 463 bytes does not fit the PDU length 480");
    const Bytes tooBig(453, 0);
    EXPECT_EQ(c->WriteDB(1, 0, tooBig).text(), "s7: request of 453 bytes does not fit the PDU length 480");
    readDB(*c, 0, 0, 1, err);
    EXPECT_EQ(err.text(), "s7: DB number 0 does not exist");
    const Bytes one = {1};
    // 0x200000 bytes are 0x1000000 bits, the first value that no longer fits into 24 bits; the
    // highest start byte is 0x1FFFFF.
    EXPECT_EQ(c->WriteDB(1, 0x200000, one).text(), "s7: start byte 2097152 lies beyond the 24-bit bit address");
    Bytes none;
    EXPECT_EQ(c->ReadDB(1, 0, none).text(), "s7: request of zero bytes");
    // The count is still that of the two largest requests, so all five refusals were decided
    // before sending. They also leave the link alone, as nothing on it is out of step.
    EXPECT_EQ(plc.jobs().size(), 2u) << "nothing was sent";
    EXPECT_EQ(plc.accepted(), 1) << "and the connection stays";
}

TEST(S7ClientWire, TheAgreedPduLengthLimitsRequests) {
    struct Case {
        std::uint16_t pdu;
        std::size_t read, write;  // the largest of each
    };
    // 32, the smallest length a connection may agree on, carries a 4-byte
    // write; a controller's 960 is held to our 480.
    const Case cases[] = {{240, 222, 212}, {960, 462, 452}, {32, 14, 4}};
    for (const Case& k : cases) {
        FakePlc plc;
        plc.onSetup([&k](const Bytes& job, int) { return sendBytes(testing::setupFor(job, k.pdu)); });
        auto c = clientFor(plc.address());
        ASSERT_FALSE(c->Connect());
        // pduLength reports what the controller answered, 960 included. The limit of 480 is
        // applied to the requests, so do not size them by this value alone.
        EXPECT_EQ(c->pduLength(), k.pdu);
        Error err;
        readDB(*c, 1, 0, k.read, err);
        EXPECT_FALSE(err) << k.pdu << ": " << err.text();
        EXPECT_FALSE(c->WriteDB(1, 0, Bytes(k.write, 0x11))) << k.pdu;
        // One byte more than the largest is refused without sending, which is why the count below
        // remains at two.
        readDB(*c, 1, 0, k.read + 1, err);
        EXPECT_NE(err.text().find("does not fit the PDU length"), std::string::npos) << k.pdu << ": " << err.text();
        EXPECT_NE(c->WriteDB(1, 0, Bytes(k.write + 1, 0x11)).text().find("does not fit the PDU length"),
                  std::string::npos)
            << k.pdu;
        const std::vector<Bytes> jobs = plc.jobs();
        EXPECT_EQ(jobs.size(), 2u) << k.pdu;
        const std::size_t limit = std::min<std::size_t>(k.pdu, 480);
        // The seven bytes taken off are the TPKT and data TPDU headers; the PDU length does not
        // cover them.
        for (const Bytes& j : jobs) EXPECT_LE(j.size() - 7, limit) << k.pdu << ": no job exceeds the agreed length";
    }
}

TEST(S7ClientWire, RepliesLongerThanTheAgreedPduLengthAreRefused) {
    FakePlc plc;
    plc.onSetup([](const Bytes& job, int) { return sendBytes(testing::setupFor(job, 240)); });
    std::atomic<bool> oversize{false};
    plc.onJob([&](const Bytes& job, int) {
        // Taking the flag clears it, so one reply is oversized and the read after the reconnect is
        // served normally.
        if (!oversize.exchange(false)) return plc.serveMemory(job);
        // A whole read reply whose S7 part is 241 bytes.
        return sendBytes(wire::readReply({testing::parseJob(job).ref, 0xFF, 0x04, Bytes(223, 0xEE)}));
    });
    plc.store(1, 0, {0x01, 0x02});
    auto c = clientFor(plc.address());
    ASSERT_FALSE(c->Connect());
    Error err;
    // 222 bytes of data and 18 around them make exactly 240, the largest reply still accepted.
    readDB(*c, 1, 0, 222, err);
    EXPECT_FALSE(err) << "a reply of exactly 240 bytes: " << err.text();
    oversize = true;
    readDB(*c, 1, 0, 2, err);
    // The read asked for 2 bytes and the reply carries 223, yet the text speaks of the PDU length:
    // the size is checked before the contents.
    EXPECT_EQ(err.text(), "s7: reply PDU of 241 bytes exceeds the PDU length 240");
    EXPECT_TRUE(eventually([&] { return plc.ended() == 1; })) << "the client dropped the connection";
    EXPECT_EQ(readDB(*c, 1, 0, 2, err), (Bytes{0x01, 0x02}));
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(plc.accepted(), 2);
}

TEST(S7ClientWire, NetworkErrorsPassUnchanged) {
    int port;
    {
        tarnel::testing::TcpPeer closed([](int, int) {});
        port = std::stoi(closed.address().substr(10));
    }
    std::string address = "127.0.0.1:" + std::to_string(port);
    auto c = clientFor(address);
    // The system's text arrives without any prefix of the client.
    EXPECT_EQ(c->Connect().text(), "dial tcp " + address + ": connect: Connection refused");
}

// A loopback listener whose accept queue is full: further connection
// attempts get no answer at all.
struct DeafListener {
    int listener = -1;
    int filler = -1;
    std::string address;
    DeafListener() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 0);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);  // takes the one place
    }
    void shut() {
        // The members are set back to -1, so the destructor may run this again after a test has
        // called it. Without that it could close a descriptor number that has meanwhile been given
        // to someone else.
        if (filler >= 0) ::close(filler);
        if (listener >= 0) ::close(listener);
        filler = listener = -1;
    }
    ~DeafListener() { shut(); }
};

TEST(S7ClientWire, AHangingConnectHoldsUpNoOtherClient) {
    FakePlc plc;
    DeafListener deaf;
    // `done` may be read while the thread runs, hence atomic. `hung` is a plain Error and may be
    // read after the join only.
    std::atomic<bool> done{false};
    Error hung;
    std::thread connecting([&] {
        // The long timeout keeps this attempt pending while the other client does its 20 rounds; a
        // short one could end it before the check.
        auto c = clientFor(deaf.address, 5s);
        hung = c->Connect();
        done = true;
    });
    auto c = clientFor(plc.address());
    ASSERT_FALSE(c->Connect());
    // `i` is both the offset and the value, so an answer belonging to another round would not
    // match.
    for (std::uint8_t i = 0; i < 20; ++i) {
        const Bytes v = {i};
        EXPECT_FALSE(c->WriteDB(4, i, v));
        Error err;
        EXPECT_EQ(readDB(*c, 4, i, 1, err), v);
        EXPECT_FALSE(err) << err.text();
    }
    // This must stand before the listener is shut. It proves that the rounds above really ran
    // alongside a pending connect.
    EXPECT_FALSE(done) << "the other client was still connecting";
    deaf.shut();
    // The join waits until Connect has returned and makes `hung` readable here.
    connecting.join();
    EXPECT_TRUE(hung) << "the hanging connect ends with an error";
}

TEST(S7ClientWire, ExchangesOnOneClientTakeTurns) {
    FakePlc plc;
    auto c = clientFor(plc.address(), 2s, 50ms);  // the idle timer runs alongside
    ASSERT_FALSE(c->Connect());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::uint16_t t = 1; t <= 4; ++t) {
        // `t` is captured by value, since the loop changes it while the threads run; everything
        // else is shared, and the client is the thing under test.
        threads.emplace_back([&, t] {
            for (std::uint8_t i = 0; i < 25; ++i) {
                // Each thread has its own block, and the three bytes combine thread and round, so
                // a reply handed to the wrong thread or left from an earlier round shows as a
                // mismatch.
                const Bytes v = {static_cast<std::uint8_t>(t), i, static_cast<std::uint8_t>(t ^ i)};
                if (c->WriteDB(t, 10, v)) ++failures;
                Bytes got(3);
                if (c->ReadDB(t, 10, got) || got != v) ++failures;
                // This happens in rounds 9 and 19. The pause of 60 ms is longer than the idle time
                // of 50 ms, so a close can fall between the exchanges of the other threads.
                if (i % 10 == 9) std::this_thread::sleep_for(60ms);  // let the idle timer close the link
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    // Four threads with 25 writes and 25 reads each make 200. The exact number also shows that no
    // job was sent twice around an idle close.
    EXPECT_EQ(plc.jobs().size(), 200u);
}

}  // namespace
}  // namespace tarnel::s7
