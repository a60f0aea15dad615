// Our Modbus client on the wire: TCP framing against a scripted loopback
// server, RTU framing against a scripted slave on a pseudo-terminal.
#include <gtest/gtest.h>

#include "protocols/modbus/client/request_client.h"
#include "protocols/modbus/client/rtu_frame.h"
#include "protocols/modbus/client/rtu_framing.h"
#include "protocols/modbus/client/serial_bus.h"
#include "protocols/modbus/client/tcp_framing.h"
#include "wire_peer.h"

namespace tarnel::modbus {
namespace {

using namespace std::chrono_literals;
using tarnel::testing::PtyPair;
using tarnel::testing::readN;
using tarnel::testing::TcpPeer;
using tarnel::testing::writeAll;

// Connects at once, so each test starts with a live link; a request without an answer ends after
// the given timeout.
RequestClient tcpClient(const TcpPeer& peer, std::uint8_t unit = 1, std::chrono::nanoseconds timeout = 300ms) {
    auto h = std::make_shared<TcpFraming>(TcpSettings{peer.address(), unit, timeout, 10s});
    EXPECT_FALSE(h->Connect());
    return RequestClient(h);
}

TEST(TcpClient, FramesRequestsWithCountingTransactionIds) {
    std::vector<Bytes> seen;
    TcpPeer peer([&](int fd, int) {
        for (int i = 0; i < 2; ++i) {
            Bytes req = readN(fd, 12);
            seen.push_back(req);
            // Length 5 covers unit id, function, byte count and two data bytes. The last byte
            // differs between the two answers, so a mixed-up reply would show.
            writeAll(fd, {req[0], req[1], 0, 0, 0, 5, req[6], 3, 2, 0x12, static_cast<std::uint8_t>(0x30 + i)});
        }
    });
    RequestClient c = tcpClient(peer, 0x11);
    ClientResult r = c.ReadHoldingRegisters(0x6B, 1);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.data, (Bytes{0x12, 0x30}));
    r = c.ReadHoldingRegisters(0x6B, 1);
    EXPECT_EQ(r.data, (Bytes{0x12, 0x31}));
    ASSERT_EQ(seen.size(), 2u);
    // Ids count from 1 on a new client, high byte first; length 6 is the unit id plus the 5 bytes
    // of PDU.
    EXPECT_EQ(seen[0], (Bytes{0, 1, 0, 0, 0, 6, 0x11, 3, 0, 0x6B, 0, 1}));
    EXPECT_EQ(seen[1], (Bytes{0, 2, 0, 0, 0, 6, 0x11, 3, 0, 0x6B, 0, 1}));
}

struct CraftedReply {
    const char* name;
    // Given the request's transaction id, the bytes to answer (then close).
    std::function<Bytes(std::uint8_t hi, std::uint8_t lo)> reply;
    const char* text;  // {addr} is replaced by the server's address
};

TEST(TcpClient, ReplyChecksOnTheWire) {
    // Each client is new, so its request has transaction id 1. Length 254 is a unit id and the
    // largest PDU of 253. In the cut-short case, length 6 promises 5 bytes after the unit id and 2
    // arrive before the close; in the byte-count case the length is right but the count of 2 is
    // followed by one byte. Function 131 is 3 with the high bit set.
    const CraftedReply cases[] = {
        {"exception", [](auto h, auto l) { return Bytes{h, l, 0, 0, 0, 3, 1, 0x83, 2}; },
         "modbus: exception '2' (illegal data address), function '131'"},
        {"transaction id", [](auto h, auto l) { return Bytes{h, static_cast<std::uint8_t>(l + 1), 0, 0, 0, 5, 1, 3, 2, 0, 0}; },
         "modbus: response transaction id '2' does not match request '1'"},
        {"protocol id", [](auto h, auto l) { return Bytes{h, l, 0, 1, 0, 5, 1, 3, 2, 0, 0}; },
         "modbus: response protocol id '1' does not match request '0'"},
        {"unit id", [](auto h, auto l) { return Bytes{h, l, 0, 0, 0, 5, 9, 3, 2, 0, 0}; },
         "modbus: response unit id '9' does not match request '1'"},
        {"zero length", [](auto h, auto l) { return Bytes{h, l, 0, 0, 0, 0, 1}; },
         "modbus: length in response header '0' must not be zero"},
        {"long length", [](auto h, auto l) { return Bytes{h, l, 0, 0, 1, 0, 1}; },
         "modbus: length in response header '256' must not greater than '254'"},
        {"cut short", [](auto h, auto l) { return Bytes{h, l, 0, 0, 0, 6, 1, 3, 2}; },
         "modbus: length in response '5' does not match pdu data length '2'"},
        {"byte count", [](auto h, auto l) { return Bytes{h, l, 0, 0, 0, 4, 1, 3, 2, 0}; },
         "modbus: response data size '1' does not match count '2'"},
        {"no data", [](auto h, auto l) { return Bytes{h, l, 0, 0, 0, 2, 1, 3}; }, "modbus: response data is empty"},
        {"closed", [](auto, auto) { return Bytes{}; }, "read tcp {addr}: EOF"},
    };
    for (const CraftedReply& c : cases) {
        TcpPeer peer([&](int fd, int) {
            Bytes req = readN(fd, 12);
            if (req.size() == 12) writeAll(fd, c.reply(req[0], req[1]));
        });
        RequestClient client = tcpClient(peer);
        ClientResult r = client.ReadHoldingRegisters(0, 1);
        std::string want = c.text;
        // The port is known only once the server runs, so the address is filled in here.
        if (auto at = want.find("{addr}"); at != std::string::npos) want.replace(at, 6, peer.address());
        EXPECT_EQ(r.err.text(), want) << c.name;
        // The request had gone out in every case, including the one where the server closes
        // without sending a byte.
        EXPECT_TRUE(r.sent);
    }
}

TEST(TcpClient, SilenceEndsAtTheDeadline) {
    // Asking for more than the 12 bytes the client sends keeps the connection open and silent;
    // returning early would give EOF and not a timeout.
    TcpPeer peer([](int fd, int) { readN(fd, 100); });
    RequestClient client = tcpClient(peer, 1, 100ms);
    ClientResult r = client.WriteSingleRegister(1, 2);
    EXPECT_EQ(r.err.text(), "read tcp " + peer.address() + ": i/o timeout");
}

TEST(TcpClient, WriteEchoOnTheWire) {
    TcpPeer peer([](int fd, int) {
        Bytes req = readN(fd, 12);
        // Well formed and for the right register, but with value 9 where 2 was written.
        writeAll(fd, {req[0], req[1], 0, 0, 0, 6, 1, 6, 0, 1, 0, 9});
    });
    RequestClient client = tcpClient(peer);
    EXPECT_EQ(client.WriteSingleRegister(1, 2).err.text(), "modbus: response value '9' does not match request '2'");
}

// A scripted slave on the master side of a pseudo-terminal.
class RtuFixture : public ::testing::Test {
protected:
    // Declared before framing, so it outlives the fixture's hold on the port.
    PtyPair pty;
    std::shared_ptr<RtuFraming> framing;

    void SetUp() override {
        framing = std::make_shared<RtuFraming>(
            RtuSettings{transport::SerialConfig{pty.slavePath, 19200, 8, 1, "E"}, 1, 200ms, 10s});
        ASSERT_FALSE(framing->Connect());
    }

    // The CRC goes out low byte first, unlike addresses and register values, which go high byte
    // first.
    static Bytes frame(Bytes body) {
        std::uint16_t crc = rtuframe::crc16(body);
        body.push_back(static_cast<std::uint8_t>(crc));
        body.push_back(static_cast<std::uint8_t>(crc >> 8));
        return body;
    }

    // Runs `op` while the slave reads `requestSize` bytes and answers.
    template <class Op>
    ClientResult withSlave(std::size_t requestSize, Bytes answer, Op op, Bytes* request = nullptr) {
        // The slave must run beside the client, whose call blocks until the answer is in. An empty
        // answer writes nothing and stands for a silent slave.
        std::thread slave([&] {
            Bytes req = readN(pty.master, requestSize);
            if (request) *request = req;
            writeAll(pty.master, answer);
        });
        RequestClient client(framing);
        ClientResult r = op(client);
        // After the join the captured request is complete and can be read without a lock.
        slave.join();
        return r;
    }
};

TEST_F(RtuFixture, ReadsARegisterReply) {
    Bytes request;
    // The request has 8 bytes: slave, function, address, quantity and CRC, with two bytes for each
    // of the last three.
    ClientResult r = withSlave(8, frame({1, 3, 4, 0, 1, 0, 2}),
                               [](RequestClient& c) { return c.ReadHoldingRegisters(0, 2); }, &request);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.data, (Bytes{0, 1, 0, 2}));
    // The CRC is written out here, because frame() uses the crc16 under test and would hide a
    // mistake in it.
    EXPECT_EQ(request, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
}

TEST_F(RtuFixture, ReplyChecksOnTheLine) {
    struct Case {
        const char* name;
        Bytes answer;
        std::string text;
    };
    // Byte 4 changes after the CRC was added, so the frame still carries the CRC of the old data.
    // The error names both: the received one, put together low byte first, and the one computed
    // over the first five bytes.
    Bytes badCrc = frame({1, 3, 2, 0, 7});
    badCrc[4] = 8;
    std::uint16_t sent = static_cast<std::uint16_t>(badCrc[5] | badCrc[6] << 8);
    std::uint16_t want = rtuframe::crc16(std::span<const std::uint8_t>(badCrc).first(5));
    // The other slave's frame has a valid CRC, so only its address is wrong. Four bytes are the
    // least a frame can have: slave, function and CRC.
    const Case cases[] = {
        {"exception", frame({1, 0x83, 2}), "modbus: exception '2' (illegal data address), function '131'"},
        {"other slave", frame({2, 3, 2, 0, 7}), "modbus: response slave id '2' does not match request '1'"},
        {"crc", badCrc, "modbus: response crc '" + std::to_string(sent) + "' does not match expected '" +
                            std::to_string(want) + "'"},
        {"short", {1, 3, 2}, "modbus: response length '3' does not meet minimum '4'"},
        {"silent", {}, "read " + pty.slavePath + ": i/o timeout"},
    };
    // All cases use one open port, so bytes left over from one would spoil the next.
    for (const Case& c : cases) {
        ClientResult r = withSlave(8, c.answer, [](RequestClient& cl) { return cl.ReadHoldingRegisters(0, 1); });
        EXPECT_EQ(r.err.text(), c.text) << c.name;
    }
    // The line still works after all that.
    ClientResult r = withSlave(8, frame({1, 6, 0, 4, 0, 5}), [](RequestClient& c) { return c.WriteSingleRegister(4, 5); });
    EXPECT_FALSE(r.err) << r.err.text();
}

TEST_F(RtuFixture, MultipleWriteFrames) {
    Bytes request;
    const std::uint8_t regs[] = {0x3F, 0x8C, 0xCC, 0xCD};
    // The request has 13 bytes: slave, function, address 2, quantity 2, byte count, data 4 and CRC
    // 2.
    ClientResult r = withSlave(13, frame({1, 16, 0, 10, 0, 2}),
                               [&](RequestClient& c) { return c.WriteMultipleRegisters(10, 2, regs); }, &request);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(request, frame({1, 16, 0, 10, 0, 2, 4, 0x3F, 0x8C, 0xCC, 0xCD}));
}

// Framings on one device path share its bus: one port, exchanges one after
// the other, one set of line settings.
TEST_F(RtuFixture, FramingsOnOnePathShareTheBus) {
    // Another slave number and timeout do not stand in the way of sharing; different line settings
    // do.
    auto second = std::make_shared<RtuFraming>(
        RtuSettings{transport::SerialConfig{pty.slavePath, 19200, 8, 1, "E"}, 2, 500ms, 10s});
    ASSERT_FALSE(second->Connect());
    auto other = std::make_shared<RtuFraming>(
        RtuSettings{transport::SerialConfig{pty.slavePath, 9600, 7, 2, "O"}, 3, 200ms, 10s});
    EXPECT_EQ(other->Connect().text(),
              "serial: " + pty.slavePath +
                  " is in use with baud 19200, data bits 8, parity E, stop bits 1; cannot share it with baud 9600, "
                  "data bits 7, parity O, stop bits 2");
    // Settings the port cannot take are named before any sharing.
    auto bad = std::make_shared<RtuFraming>(
        RtuSettings{transport::SerialConfig{pty.slavePath, 19200, 8, 1, "e"}, 3, 200ms, 10s});
    EXPECT_EQ(bad->Connect().text(), "serial: unsupported parity e");

    // Two requests at once: the slave sees two whole frames in turn and
    // answers each before the next comes.
    std::thread slave([&] {
        // The data holds the slave number, so an answer handed to the wrong caller shows. The
        // threads may come in either order; frames mixed together would not give two readable
        // requests.
        for (int i = 0; i < 2; ++i) {
            Bytes req = readN(pty.master, 8);
            writeAll(pty.master, frame({req[0], 3, 2, 0, req[0]}));
        }
    });
    ClientResult r1, r2;
    std::thread t1([&] { r1 = RequestClient(framing).ReadHoldingRegisters(0, 1); });
    std::thread t2([&] { r2 = RequestClient(second).ReadHoldingRegisters(0, 1); });
    t1.join();
    t2.join();
    slave.join();
    EXPECT_FALSE(r1.err) << r1.err.text();
    EXPECT_FALSE(r2.err) << r2.err.text();
    EXPECT_EQ(r1.data, (Bytes{0, 1}));
    EXPECT_EQ(r2.data, (Bytes{0, 2}));

    // One holder letting go leaves the port open for the other; once both
    // have, the line takes other settings.
    framing->Close();
    // The client passed in sits on the closed framing, so the call goes through second instead.
    ClientResult r = withSlave(8, frame({2, 6, 0, 4, 0, 5}),
                               [&](RequestClient&) { return RequestClient(second).WriteSingleRegister(4, 5); });
    EXPECT_FALSE(r.err) << r.err.text();
    // Still refused, as second holds the line; it is second's Close that frees it.
    EXPECT_TRUE(other->Connect());
    second->Close();
    EXPECT_FALSE(other->Connect());
    other->Close();
}

}  // namespace
}  // namespace tarnel::modbus
