// The drivers' own rules: connectors with defaults and identifiers, the
// timeouts, Close followed by Read, and the connect failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "protocols/modbus/connectors.h"
#include "protocols/modbus/link_timing.h"
#include "protocols/modbus/rtu/rtu.h"
#include "protocols/modbus/tcp/tcp.h"
#include "wire_peer.h"

namespace tarnel::modbus {
namespace {

using namespace std::chrono_literals;
using tarnel::testing::eventually;
using tarnel::testing::PtyPair;
using tarnel::testing::readN;
using tarnel::testing::TcpPeer;
using tarnel::testing::writeAll;

// Answers every read of holding registers with registers holding 7.
void registerServer(int fd, int) {
    for (;;) {
        Bytes req = readN(fd, 12);
        if (req.size() < 12) return;
        std::uint8_t qty = req[11];
        Bytes reply = {req[0], req[1], 0, 0, 0, static_cast<std::uint8_t>(3 + 2 * qty), req[6], 3,
                       static_cast<std::uint8_t>(2 * qty)};
        for (int i = 0; i < qty; ++i) reply.insert(reply.end(), {0, 7});
        writeAll(fd, reply);
    }
}

TEST(Connectors, IdentifiersAndDefaults) {
    auto tcp = [](std::string ip, std::int64_t port = 0, std::int64_t slave = 0) {
        ConnectReq r;
        r.IP = std::move(ip);
        r.Port = port;
        r.SlaveID = slave;
        return r;
    };
    auto rtu = [](std::string device, std::int64_t baud = 0, std::int64_t bits = 0, std::string parity = "",
                  std::int64_t stop = 0, std::int64_t slave = 0) {
        ConnectReq r;
        r.Device = std::move(device);
        r.BaudRate = baud;
        r.DataBits = bits;
        r.Parity = std::move(parity);
        r.StopBits = stop;
        r.SlaveID = slave;
        return r;
    };
    struct Case {
        ConnectReq req;
        bool rtu;
        const char* id;
    };
    const Case cases[] = {
        {tcp("10.0.0.5"), false, "modbus:tcp:10.0.0.5:502:1"},
        {tcp("10.0.0.5", -3, -1), false, "modbus:tcp:10.0.0.5:502:1"},
        {tcp("10.0.0.5", 1502, 256), false, "modbus:tcp:10.0.0.5:1502:256"},
        {tcp("[::1]", 502), false, "modbus:tcp:[::1]:502:1"},
        {tcp(""), false, "modbus:tcp::502:1"},
        {rtu("/dev/ttyUSB0"), true, "modbus:rtu:/dev/ttyUSB0:19200:8:E:1:1"},
        {rtu("/dev/ttyS1", 9600, 7, "O", 2, 17), true, "modbus:rtu:/dev/ttyS1:9600:7:O:2:17"},
        {rtu("/dev/ttyS1", 0, 0, "e", 0), true, "modbus:rtu:/dev/ttyS1:19200:8:e:1:1"},
    };
    for (const Case& c : cases) {
        ConnectPlan plan = c.rtu ? rtuConnector(c.req, 0ns) : tcpConnector(c.req, 0ns);
        EXPECT_EQ(plan.connID, c.id);
        EXPECT_TRUE(plan.createFunc);
    }
}

TEST(Timing, RequestAndIdleTimeouts) {
    EXPECT_EQ(requestTimeout(0ns), 5s);
    EXPECT_EQ(requestTimeout(-1s), 5s);
    EXPECT_EQ(requestTimeout(250ms), 250ms);
    EXPECT_EQ(idleTimeout(5s), 10s);
    EXPECT_EQ(idleTimeout(0ns), 10s);
    EXPECT_EQ(idleTimeout(300ms), 10s);
    EXPECT_EQ(idleTimeout(8s), 16s);
    EXPECT_EQ(idleTimeout(20s), 40s);
    // 3.5 characters of 11 bits at 9600 bit/s: 4.0104 ms.
    EXPECT_NEAR(RtuHandler::frameGap({"", 9600, 8, 1, "E"}).count(), 4010416, 2);
    EXPECT_EQ(RtuHandler::frameGap({"", 115200, 8, 1, "N"}), 1750us);
}

TEST(TcpDriver, FieldsFollowTheConstructorRules) {
    ModbusTcpDriver d("10.0.0.5", 502, 0, 0ns);
    EXPECT_EQ(d.SlaveID, 1);
    EXPECT_EQ(d.Timeout, 5s);
    ModbusRtuDriver r("/dev/x", 9600, 8, "N", 1, 0, 300ms);
    EXPECT_EQ(r.SlaveID, 0) << "no slave default in the RTU driver itself";
    EXPECT_EQ(r.Timeout, 300ms);
}

TEST(TcpDriver, CloseThenReadReconnects) {
    TcpPeer peer(registerServer);
    auto port = std::stoll(peer.address().substr(10));
    CreateResult made = NewModbusTcpDriver("127.0.0.1", port, 1, 500ms);
    ASSERT_FALSE(made.err) << made.err.text();
    auto* d = static_cast<ModbusTcpDriver*>(made.driver.get());
    EXPECT_TRUE(d->isConnected());

    ReadResult r = d->Read("hr:0:2");
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, Value(ValueList{7, 7}));

    EXPECT_FALSE(d->Close());
    EXPECT_FALSE(d->isConnected());
    r = d->Read("hr:0");
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, Value(std::int64_t{7}));
    EXPECT_TRUE(d->isConnected());
    EXPECT_EQ(peer.accepted(), 2);

    // A malformed address leaves the state alone.
    d->Close();
    EXPECT_EQ(d->Read("hr:x").err.text(), R"(invalid Modbus register/coil address "x": must be 0-65535)");
    EXPECT_FALSE(d->isConnected());
    EXPECT_EQ(peer.accepted(), 2);
}

TEST(TcpDriver, ConnectFailureBuildsNothing) {
    int port;
    {
        TcpPeer gone([](int, int) {});
        port = std::stoi(gone.address().substr(10));
    }
    CreateResult made = NewModbusTcpDriver("127.0.0.1", port, 1, 300ms);
    EXPECT_FALSE(made.driver);
    EXPECT_EQ(made.err.text(),
              "Modbus TCP connection failed: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

// A call queued behind one that is stuck on a silent device waits at most
// the connection's timeout, then fails naming the device and the time
// waited; its request never reaches the device, not even once the stuck
// call has ended.
TEST(TcpDriver, AQueuedCallGivesUpAfterTheTimeoutAndSendsNothing) {
    std::mutex m;
    std::vector<int> functions;  // function code of every request received
    std::atomic<bool> stuck{false};
    TcpPeer peer([&](int fd, int) {
        for (;;) {
            Bytes req = readN(fd, 12);
            if (req.size() < 12) return;
            {
                std::lock_guard lock(m);
                functions.push_back(req[7]);
            }
            if (req[9] == 106) {  // holding register 106 never answers
                stuck = true;
                continue;
            }
            if (req[7] == 6) {
                writeAll(fd, req);  // a register write's reply is its echo
                continue;
            }
            writeAll(fd, {req[0], req[1], 0, 0, 0, 5, req[6], req[7], 2, 0, 0});
        }
    });
    const auto port = std::stoll(peer.address().substr(10));
    CreateResult made = NewModbusTcpDriver("127.0.0.1", port, 1, 300ms);
    ASSERT_FALSE(made.err) << made.err.text();
    auto& d = *made.driver;

    std::thread slow([&] { EXPECT_TRUE(d.Read("hr:106").err); });
    ASSERT_TRUE(eventually([&] { return stuck.load(); }));
    // A write and a read queue up together behind it.
    ReadResult busyRead;
    std::thread reader([&] { busyRead = d.Read("hr:0"); });
    const Error busy = d.Write("hr:5", Value(7.0));
    reader.join();
    slow.join();

    const std::regex text("device 127\\.0\\.0\\.1:" + std::to_string(port) +
                          " slave 1 busy: waited (\\d+) ms for another request to finish; nothing was sent");
    for (const Error* e : {&busy, static_cast<const Error*>(&busyRead.err)}) {
        std::smatch got;
        ASSERT_TRUE(std::regex_match(e->text(), got, text)) << e->text();
        EXPECT_GE(std::stoi(got[1]), 300) << "waits the whole timeout";
    }
    {
        std::lock_guard lock(m);
        EXPECT_THAT(functions, ::testing::Each(3)) << "the refused write was never sent";
    }
    // The driver itself is fine: the next call reconnects and writes.
    EXPECT_FALSE(d.Write("hr:5", Value(7.0))) << "after the stuck call";
    std::lock_guard lock(m);
    EXPECT_EQ(functions.back(), 6);
}

// Two slaves on one line: while slave 1 is silent, a call to slave 2 waits
// for the line at most its timeout, then fails naming its device and slave,
// and its frame never goes out.
TEST(RtuDriver, ACallWaitingForASharedLineGivesUpAfterTheTimeout) {
    PtyPair pty;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<std::pair<int, int>> frames;  // slave and function of every frame seen
    std::thread line([&] {
        while (!stop) {
            Bytes req = readN(pty.master, 8);
            if (req.size() < 8) continue;
            {
                std::lock_guard lock(m);
                frames.emplace_back(req[0], req[1]);
            }
            if (req[0] == 2) writeAll(pty.master, req);  // slave 2 echoes its register writes
        }
    });
    CreateResult one = NewModbusRtuDriver(pty.slavePath, 19200, 8, "E", 1, 1, 300ms);
    CreateResult two = NewModbusRtuDriver(pty.slavePath, 19200, 8, "E", 1, 2, 300ms);
    ASSERT_FALSE(one.err) << one.err.text();
    ASSERT_FALSE(two.err) << two.err.text();
    auto seen = [&] {
        std::lock_guard lock(m);
        return frames;
    };

    std::thread silent([&] { EXPECT_TRUE(one.driver->Read("hr:0").err); });
    ASSERT_TRUE(eventually([&] { return !seen().empty(); }));
    const Error busy = two.driver->Write("hr:5", Value(7.0));
    silent.join();
    std::smatch got;
    const std::string text = busy.text();
    ASSERT_TRUE(std::regex_match(text, got,
                                 std::regex("device " + pty.slavePath +
                                            " slave 2 busy: waited (\\d+) ms for another request to finish; "
                                            "nothing was sent")))
        << text;
    EXPECT_GE(std::stoi(got[1]), 300);
    const std::vector<std::pair<int, int>> onlySlave1{{1, 3}, {1, 3}};
    EXPECT_EQ(seen(), onlySlave1) << "slave 2's write never went out";

    EXPECT_FALSE(two.driver->Write("hr:5", Value(7.0))) << "the line is free again";
    EXPECT_EQ(seen().back(), (std::pair<int, int>{2, 6}));
    stop = true;
    line.join();
}

TEST(RtuDriver, RefusedSettingsFailTheConnect) {
    CreateResult made = NewModbusRtuDriver("/dev/null", 19200, 8, "e", 1, 1, 300ms);
    EXPECT_FALSE(made.driver);
    EXPECT_EQ(made.err.text(), "Modbus RTU serial connection failed: serial: unsupported parity e");
}

}  // namespace
}  // namespace tarnel::modbus
