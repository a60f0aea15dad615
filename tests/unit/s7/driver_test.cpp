// The S7 driver against a scripted controller on loopback: the connector,
// its identifier and the rack and slot it accepts, where it dials, the
// timeouts, every layout read and written byte for byte, the bit
// read-modify-write, the connection state after address, value and device
// failures and after replies that do not answer the job, and a PDU length
// too small for one value.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "client/fake_plc.h"
#include "wire_peer.h"
#include "protocols/s7/address.h"
#include "protocols/s7/s7.h"

namespace tarnel::s7 {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Bytes;
using testing::FakePlc;

// Takes what follows the last colon, so colons earlier in the address do not matter.
std::int64_t portOf(const std::string& address) { return std::stoll(address.substr(address.rfind(':') + 1)); }

// Rack 0, slot 1 and a two-second timeout serve the tests that are not about connecting. A failed
// connect is recorded but does not stop the test here, and the returned pointer is then whatever
// the result held.
std::shared_ptr<S7Driver> connectTo(FakePlc& plc) {
    CreateResult r = NewS7Driver("127.0.0.1", portOf(plc.address()), 0, 1, 2s);
    EXPECT_FALSE(r.err) << r.err.text();
    return std::static_pointer_cast<S7Driver>(r.driver);
}

TEST(S7Connector, IdentifierAndDefaultPort) {
    struct Case {
        std::string ip;
        std::int64_t port, rack, slot;
        const char* id;
    } cases[] = {
        {"192.168.0.10", 0, 0, 1, "s7:192.168.0.10:102:0:1"},
        {"192.168.0.10", -5, 0, 2, "s7:192.168.0.10:102:0:2"},
        {"plc.local", 1102, 1, 3, "s7:plc.local:1102:1:3"},
        {"10.0.0.5:2000", 0, 0, 0, "s7:10.0.0.5:2000:102:0:0"},
    };
    for (const Case& c : cases) {
        ConnectReq req;
        req.IP = c.ip;
        req.Port = c.port;
        req.Rack = c.rack;
        req.Slot = c.slot;
        EXPECT_EQ(s7Connector(req, 0ns).connID, c.id);
    }
}

// A port inside the address wins over the one in the request. A bare IPv6 address is full of
// colons that must not be taken for a port, so "::1" is put in brackets before the port is added.
TEST(S7Driver, DialsTheRequestPortUnlessTheAddressHasOne) {
    struct Case {
        std::string ip;
        std::int64_t port;
        const char* dial;
    } cases[] = {
        {"10.0.0.5", 0, "10.0.0.5:102"},
        {"10.0.0.5", 1102, "10.0.0.5:1102"},
        {"plc.local", 2000, "plc.local:2000"},
        {"10.0.0.5:2000", 1102, "10.0.0.5:2000"},
        {"::1", 1102, "[::1]:1102"},
        {"[::1]:3000", 1102, "[::1]:3000"},
    };
    for (const Case& c : cases) EXPECT_EQ(S7Driver(c.ip, c.port, 0, 1, 0ns).dialAddress(), c.dial) << c.ip;
}

// Zero and negative timeouts mean the default of 10s. The idle time is twice the request time but
// at least 10s: 3s would give 6s and is raised to 10s, 30s gives 60s. Doubling the largest
// duration would overflow, so it stays at that maximum.
TEST(S7Driver, RequestAndIdleTimeouts) {
    struct Case {
        std::chrono::nanoseconds given, request, idle;
    } cases[] = {
        {0ns, 10s, 20s}, {-1ns, 10s, 20s}, {2s, 2s, 10s}, {3s, 3s, 10s},
        {5s, 5s, 10s},   {30s, 30s, 60s},  {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(requestTimeout(c.given), c.request) << c.given.count();
        EXPECT_EQ(idleTimeout(c.given), c.idle) << c.given.count();
    }
}

TEST(S7Driver, ConnectFailureIsWrapped) {
    CreateResult r = NewS7Driver("127.0.0.1", tarnel::testing::unusedLoopbackPort(), 0, 1, 1s);
    ASSERT_TRUE(r.err);
    // Compared by prefix, because the rest of the text comes from the failed dial and names a port
    // that changes from run to run.
    EXPECT_EQ(r.err.text().rfind("S7 TCP connection failed: ", 0), 0u) << r.err.text();
    EXPECT_EQ(r.driver, nullptr);
}

TEST(S7Driver, ReadsEveryLayout) {
    FakePlc plc;
    // Big-endian bytes for the rows below: 0x4048F5C3 is 3.14 as a 32-bit float, which widened to
    // double reads 3.140000104904175. 0xFFFE is -2 because words are read as signed, 0xFE is 254
    // because bytes are not, and 0x80 has bit 7 set and bit 0 clear. The last row shows that a bit
    // offset on a double word is ignored.
    plc.store(1, 0, {0x40, 0x48, 0xF5, 0xC3, 0xFF, 0xFE, 0xFE, 0x80});
    auto d = connectTo(plc);
    struct Case {
        const char* address;
        Value value;
        const char* type;
    } cases[] = {
        {"DB1.DBD0", Value{3.140000104904175}, "float"},
        {"DB1.DBW4", Value{std::int64_t{-2}}, "int"},
        {"DB1.DBB6", Value{std::int64_t{254}}, "int"},
        {"DB1.DBX7.7", Value{true}, "boolean"},
        {"db1.dbx7.0", Value{false}, "boolean"},
        {"DB1.DBD0.9", Value{3.140000104904175}, "float"},
    };
    for (const Case& c : cases) {
        ReadResult r = d->Read(c.address);
        ASSERT_FALSE(r.err) << c.address << ": " << r.err.text();
        EXPECT_EQ(r.value, c.value) << c.address;
        EXPECT_EQ(r.dataType, c.type) << c.address;
    }
}

TEST(S7Driver, WritesEveryLayoutByteForByte) {
    FakePlc plc;
    auto d = connectTo(plc);
    struct Case {
        const char* address;
        Value value;
        Bytes stored;
    } cases[] = {
        {"DB1.DBD0", Value{3.14}, {0x40, 0x48, 0xF5, 0xC3}},
        {"DB1.DBD0", Value{"1.5"}, {0x3F, 0xC0, 0x00, 0x00}},
        {"DB1.DBD0", Value{1e39}, {0x7F, 0x80, 0x00, 0x00}},
        {"DB1.DBW4", Value{32768.0}, {0x80, 0x00}},
        {"DB1.DBW4", Value{-1.0}, {0xFF, 0xFF}},
        {"DB1.DBB6", Value{255.0}, {0xFF}},
        {"DB1.DBB6", Value{3.99}, {0x03}},
        {"DB1.DBB6", Value{" 12 "}, {0x0C}},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(d->Write(c.address, c.value)) << c.address;
        // The driver's own parser supplies the byte offset, so the table need not repeat it; the
        // expected length comes from the stored bytes.
        ParsedAddress a;
        ASSERT_FALSE(ParseReadAddress(c.address, a));
        EXPECT_EQ(plc.load(1, static_cast<std::uint32_t>(a.offset), c.stored.size()), c.stored) << c.address;
    }
}

// A bit write reads the byte, changes one bit and writes the byte back. From 0xA5 (1010 0101),
// setting bit 1 gives 0xA7, clearing bit 0 gives 0xA6 and clearing bit 7 gives 0x26. Each step
// starts from the result of the one before.
TEST(S7Driver, BitWriteKeepsTheOtherSevenBits) {
    FakePlc plc;
    plc.store(2, 3, {0xA5});
    auto d = connectTo(plc);
    ASSERT_FALSE(d->Write("DB2.DBX3.1", Value{1.0}));
    EXPECT_EQ(plc.load(2, 3, 1), Bytes{0xA7});
    ASSERT_FALSE(d->Write("DB2.DBX3.0", Value{" FALSE "}));
    EXPECT_EQ(plc.load(2, 3, 1), Bytes{0xA6});
    ASSERT_FALSE(d->Write("DB2.DBX3.7", Value{false}));
    EXPECT_EQ(plc.load(2, 3, 1), Bytes{0x26});
}

TEST(S7Driver, AddressAndValueErrorsSendNothingAndKeepTheLink) {
    FakePlc plc;
    auto d = connectTo(plc);
    // Where address and value are both wrong, as in the first two rows, the address error wins.
    // The highest byte offset is 2097151 because an item holds its address as a 3-byte bit count:
    // 2097151 x 8 + 7 = 16777215, the most that 24 bits hold.
    struct Case {
        const char* address;
        Value value;
        const char* error;
    } cases[] = {
        {"DB1.DBX0.8", Value{"not looked at"}, "invalid bit offset: 8 (must be 0-7)"},
        {"DB1.DBX0", Value{}, "S7 boolean address must specify a bit offset (e.g. DB1.DBX0.2)"},
        {"DB1.DBQ0", Value{1.0}, "unsupported S7 register write type: DBQ0"},
        {"DB0.DBB0", Value{1.0}, "DB number out of range 1-65535: 0"},
        {"DB1.DBW2097152", Value{1.0}, "offset out of range 0-2097151: 2097152"},
        {"DB1.DBX0.0", Value{2.0}, "invalid boolean numeric value: 2 (expected 1 or 0)"},
        {"DB1.DBX0.0", Value{"yes"}, "cannot parse \"yes\" as boolean"},
        {"DB1.DBB0", Value{256.0}, "byte value out of range 0-255: 256"},
        {"DB1.DBB0", Value{true}, "value must be a byte number (got bool)"},
        {"DB1.DBW0", Value{65536.0}, "word value out of 16-bit range: 65536"},
        {"DB1.DBD0", Value{"1e39"}, "cannot parse \"1e39\" as float: parsing \"1e39\": value out of range"},
        {"DB1.DBD0", Value{}, "value must be a floating point number (got <nil>)"},
    };
    for (const Case& c : cases) EXPECT_EQ(d->Write(c.address, c.value).text(), c.error) << c.address;
    EXPECT_EQ(d->Read("DB70000.DBB0").err.text(), "DB number out of range 1-65535: 70000");
    EXPECT_EQ(d->Read("DB1.DBZ0").err.text(), "unsupported S7 data layout type");
    // No job reached the controller and no second connection was made. A caller's mistake says
    // nothing about the link, so it must not cost a reconnect.
    EXPECT_TRUE(plc.jobs().empty());
    EXPECT_TRUE(d->isConnected());
    EXPECT_EQ(plc.accepted(), 1);
}

TEST(S7Driver, DeviceFailuresClearTheLinkAndTheNextCallReconnects) {
    FakePlc plc;
    auto d = connectTo(plc);
    std::atomic<int> refuse{0};  // jobs still to answer with 0x0A
    plc.onJob([&](const Bytes& req, int) {
        if (refuse > 0) {
            --refuse;
            // The refusal carries the job's own reference; with another one the driver would
            // report a mismatch and not the device's code.
            return Answer::send(wire::readReply({testing::parseJob(req).ref, 0x0A, 0x00, {}}));
        }
        return plc.serveMemory(req);
    });

    refuse = 1;
    EXPECT_EQ(d->Read("DB1.DBB0").err.text(), "failed to read DB: CPU : Item not available");
    EXPECT_FALSE(d->isConnected());
    // With the counter back at zero the same read succeeds, on a new connection that the call
    // opened by itself.
    ReadResult r = d->Read("DB1.DBB0");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(d->isConnected());
    EXPECT_EQ(plc.accepted(), 2);

    refuse = 1;
    // The refused job is the read that comes first in a bit write, which the error names. The
    // write back is not attempted.
    EXPECT_EQ(d->Write("DB1.DBX0.0", Value{true}).text(), "failed to read DB for modifying bit: CPU : Item not available");
    EXPECT_FALSE(d->isConnected());
}

TEST(S7Driver, WriteFailuresNameTheStep) {
    FakePlc plc;
    auto d = connectTo(plc);
    plc.onJob([&](const Bytes& req, int) {
        testing::Job j = testing::parseJob(req);
        // Writes are refused while reads are still served, so the bit write gets past its read
        // step and fails at the second one. The two messages tell those steps apart.
        if (j.function == wire::kFunctionWrite) return Answer::send(wire::writeReply({j.ref, 0x05}));
        return plc.serveMemory(req);
    });
    EXPECT_EQ(d->Write("DB1.DBW0", Value{1.0}).text(), "failed to write S7 DB: CPU : Address out of range");
    EXPECT_FALSE(d->isConnected());
    EXPECT_EQ(d->Write("DB1.DBX0.1", Value{true}).text(), "failed to write modified bit back: CPU : Address out of range");
    EXPECT_FALSE(d->isConnected());
}

TEST(S7Driver, FailedReconnectFailsEveryCallBeforeTheAddressOrValueIsLookedAt) {
    FakePlc plc;
    auto d = connectTo(plc);
    // The first connection is served; later ones are dropped at the ISO step.
    plc.onConnect([](const Bytes& req, int connection) {
        return connection == 0 ? Answer::send(testing::confirmFor(req)) : Answer::hangUp();
    });
    plc.onJob([&](const Bytes& req, int) {
        // The one job that gets through is refused, which clears the link and makes the following
        // calls reconnect.
        return Answer::send(wire::readReply({testing::parseJob(req).ref, 0x07, 0x00, {}}));
    });
    EXPECT_EQ(d->Read("DB1.DBB0").err.text(), "failed to read DB: CPU : Data size mismatch");
    const std::string reconnect = d->Read("DB1.DBB0").err.text();
    EXPECT_EQ(reconnect.rfind("reconnection failed: S7 TCP connection failed: read tcp ", 0), 0u) << reconnect;
    // A bad address and a bad value give the same reconnect error. The link is restored before the
    // arguments are looked at, so while the controller is away, the caller hears about that and
    // not about the arguments.
    EXPECT_EQ(d->Read("not an address").err.text(), reconnect);
    EXPECT_EQ(d->Write("DB1.DBB0", Value{"invalid"}).text(), reconnect);
    EXPECT_FALSE(d->isConnected());
}

TEST(S7Driver, RepliesThatDoNotAnswerTheJobAreErrorsNeverValues) {
    // Offsets in a read reply frame: PDU reference 11-12, data length 15-16,
    // transport size 22, item length 23-24, data from 25.
    struct Case {
        const char* address;
        std::function<void(Bytes&)> edit;  // of the controller's good reply
        const char* error;
        Value value;  // read once the link is back
    } cases[] = {
        {"DB1.DBD0", [](Bytes& b) { b[24] = 24; }, "failed to read DB: s7: read reply item declares 24 bits, 32 requested",
         Value{3.140000104904175}},
        {"DB1.DBW4",
         [](Bytes& b) {
             // The two length fields grow along with the data, so the frame agrees with itself.
             // What is left to catch is that it carries 3 bytes where a word has 2.
             b.push_back(0x00);
             ++b[3];
             ++b[16];
         },
         "failed to read DB: s7: read reply carries 3 data bytes, 2 requested", Value{std::int64_t{-2}}},
        {"DB1.DBD0", [](Bytes& b) { b[22] = 0x07; },
         "failed to read DB: s7: read reply transport size 0x07, bytes (0x04 or 0x09) requested",
         Value{3.140000104904175}},
        {"DB1.DBB6", [](Bytes& b) { ++b[12]; },
         "failed to read DB: s7: reply PDU reference 3 does not match the request's 2", Value{std::int64_t{254}}},
        {"DB1.DBX7.7",
         [](Bytes& b) {
             // The driver reads the whole byte even for a single bit, so a reply typed and sized
             // as one bit does not answer the job either.
             b[22] = 0x03;
             b[24] = 1;
         },
         "failed to read DB: s7: read reply transport size 0x03, bytes (0x04 or 0x09) requested", Value{true}},
    };
    for (const Case& c : cases) {
        FakePlc plc;
        plc.store(1, 0, {0x40, 0x48, 0xF5, 0xC3, 0xFF, 0xFE, 0xFE, 0x80});
        plc.onJob([&](const Bytes& req, int connection) {
            Answer a = plc.serveMemory(req);
            // The first connection alone gets bad replies, so the second read shows that a
            // reconnect is enough to recover the right value.
            if (connection == 0) c.edit(a.bytes);
            return a;
        });
        auto d = connectTo(plc);
        ReadResult r = d->Read(c.address);
        EXPECT_EQ(r.err.text(), c.error) << c.address;
        // The value stays empty beside the error, so a caller that skips the error check does not
        // get doubtful data.
        EXPECT_EQ(r.value, Value{}) << c.address;
        EXPECT_FALSE(d->isConnected()) << c.address;
        ReadResult again = d->Read(c.address);
        EXPECT_FALSE(again.err) << c.address << ": " << again.err.text();
        EXPECT_EQ(again.value, c.value) << c.address;
        EXPECT_EQ(plc.accepted(), 2) << c.address << ": the next call reconnected";
    }

    FakePlc plc;
    plc.onJob([&](const Bytes& req, int connection) {
        Answer a = plc.serveMemory(req);
        // The job has already been handed to the memory by then, so an error from a write does not
        // prove that nothing was stored.
        if (connection == 0) ++a.bytes[12];
        return a;
    });
    auto d = connectTo(plc);
    EXPECT_EQ(d->Write("DB1.DBW0", Value{1.0}).text(),
              "failed to write S7 DB: s7: reply PDU reference 3 does not match the request's 2");
    EXPECT_FALSE(d->isConnected());
}

TEST(S7Driver, APduLengthTooSmallForOneValueFailsTheConnect) {
    // A write job for a four-byte value takes 10 + 2 + 12 + 4 + 4 = 32 bytes. 31 is one short of
    // that and 18 is far below.
    for (std::uint16_t pdu : {std::uint16_t{18}, std::uint16_t{31}}) {
        FakePlc plc;
        plc.onSetup([pdu](const Bytes& job, int) { return Answer::send(testing::setupFor(job, pdu)); });
        CreateResult r = NewS7Driver("127.0.0.1", portOf(plc.address()), 0, 1, 2s);
        EXPECT_EQ(r.err.text(), "S7 TCP connection failed: s7: agreed PDU length " + std::to_string(pdu) +
                                    " is below the 32 bytes a one-item job needs");
        EXPECT_EQ(r.driver, nullptr);
        // The refusal falls within the connect itself, so no read or write job has been sent on a
        // link that could not carry each layout.
        EXPECT_TRUE(plc.jobs().empty()) << pdu;
    }

    // 32 carries every layout both ways.
    FakePlc plc;
    plc.onSetup([](const Bytes& job, int) { return Answer::send(testing::setupFor(job, 32)); });
    auto d = connectTo(plc);
    ASSERT_TRUE(d);
    ASSERT_FALSE(d->Write("DB1.DBD0", Value{3.14}));
    ReadResult r = d->Read("DB1.DBD0");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, Value{3.140000104904175});
    // The 7 bytes taken off are the TPKT and COTP headers, which the PDU length does not cover.
    // The double-word write fills the 32 exactly.
    for (const Bytes& job : plc.jobs()) EXPECT_LE(job.size() - 7, 32u);
}

// The rack is checked first, so 9 and 40 together give the rack's error. Large and negative
// numbers are compared at their full 64-bit width; cut down to fewer bits, a slot of 65536 would
// pass as 0.
TEST(S7Connector, RackAndSlotBounds) {
    struct Case {
        std::int64_t rack, slot;
        const char* error;  // empty: accepted
    } cases[] = {
        {0, 0, ""},
        {7, 31, ""},
        {0, 1, ""},
        {8, 0, "rack out of range 0-7: 8"},
        {-1, 1, "rack out of range 0-7: -1"},
        {0, 32, "slot out of range 0-31: 32"},
        {0, -1, "slot out of range 0-31: -1"},
        {9, 40, "rack out of range 0-7: 9"},
        {2047, 31, "rack out of range 0-7: 2047"},
        {0, 65536, "slot out of range 0-31: 65536"},
        {std::numeric_limits<std::int64_t>::min(), 0, "rack out of range 0-7: -9223372036854775808"},
    };
    for (const Case& c : cases) EXPECT_EQ(rackSlotError(c.rack, c.slot), c.error) << c.rack << "/" << c.slot;
}

// Close drops the connection but does not retire the driver: the next call dials again, and the
// controller counts two connections.
TEST(S7Driver, CloseThenReadReconnects) {
    FakePlc plc;
    auto d = connectTo(plc);
    ASSERT_FALSE(d->Close());
    EXPECT_FALSE(d->isConnected());
    ASSERT_FALSE(d->Read("DB1.DBB0").err);
    EXPECT_TRUE(d->isConnected());
    EXPECT_EQ(plc.accepted(), 2);
}

}  // namespace
}  // namespace tarnel::s7
