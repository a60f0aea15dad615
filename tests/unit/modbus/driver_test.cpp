// The drivers' own rules: connectors with defaults and identifiers, the
// timeouts, Close followed by Read, and the connect failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "core/client_presence.h"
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
    EXPECT_NEAR(RtuFraming::frameGap({"", 9600, 8, 1, "E"}).count(), 4010416, 2);
    EXPECT_EQ(RtuFraming::frameGap({"", 115200, 8, 1, "N"}), 1750us);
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

// A register write (function 6) that fails is sent again on a new
// connection only when the device cannot have carried it out: it answered
// with an exception that says so. After no reply, a hang-up, a reply that
// does not match or an "acknowledge" it is sent once, and its text is the
// first attempt's. The link is dropped either way: the next call reconnects.
TEST(TcpDriver, AWriteIsSentAgainOnlyWhenTheDeviceCannotHaveCarriedItOut) {
    enum class Reply { None, HangUp, BadEcho, Exception4, Acknowledge };
    struct Case {
        const char* name;
        Reply reply;
        int sends;
        std::string text;  // "PORT" stands for the device's port; empty: any
    } cases[] = {
        {"no reply", Reply::None, 1, "failed to write single register at 5: read tcp 127.0.0.1:PORT: i/o timeout"},
        {"hang-up", Reply::HangUp, 1, ""},
        {"echo of another value", Reply::BadEcho, 1,
         "failed to write single register at 5: modbus: response value '8' does not match request '7'"},
        {"exception 4", Reply::Exception4, 2,
         "failed to write single register at 5: modbus: exception '4' (server device failure), function '134'"},
        {"acknowledge", Reply::Acknowledge, 1,
         "failed to write single register at 5: modbus: exception '5' (acknowledge), function '134'"},
    };
    for (const Case& k : cases) {
        std::atomic<int> writes{0};
        std::atomic<bool> failing{true};
        TcpPeer peer([&](int fd, int) {
            for (;;) {
                Bytes req = readN(fd, 12);
                if (req.size() < 12) return;
                if (req[7] != 6 || !failing) {
                    if (req[7] == 6) ++writes;
                    writeAll(fd, req[7] == 6 ? req : Bytes{req[0], req[1], 0, 0, 0, 5, req[6], 3, 2, 0, 7});
                    continue;
                }
                ++writes;
                switch (k.reply) {
                    case Reply::None: break;
                    case Reply::HangUp: return;
                    case Reply::BadEcho: writeAll(fd, {req[0], req[1], 0, 0, 0, 6, req[6], 6, 0, 5, 0, 8}); break;
                    case Reply::Exception4: writeAll(fd, {req[0], req[1], 0, 0, 0, 3, req[6], 0x86, 4}); break;
                    case Reply::Acknowledge: writeAll(fd, {req[0], req[1], 0, 0, 0, 3, req[6], 0x86, 5}); break;
                }
            }
        });
        const std::string port = peer.address().substr(10);
        CreateResult made = NewModbusTcpDriver("127.0.0.1", std::stoll(port), 1, 300ms);
        ASSERT_FALSE(made.err) << made.err.text();
        auto* d = static_cast<ModbusTcpDriver*>(made.driver.get());

        const Error err = d->Write("hr:5", Value(7.0));
        ASSERT_TRUE(err) << k.name;
        if (!k.text.empty())
            EXPECT_EQ(err.text(), std::regex_replace(k.text, std::regex("PORT"), port)) << k.name;
        else
            EXPECT_THAT(err.text(), ::testing::StartsWith("failed to write single register at 5: ")) << k.name;
        std::this_thread::sleep_for(100ms);  // room for a send that must not come
        EXPECT_EQ(writes.load(), k.sends) << k.name;
        EXPECT_FALSE(d->isConnected()) << k.name;

        // The device is well again: the next call reconnects and writes once.
        failing = false;
        EXPECT_FALSE(d->Write("hr:5", Value(7.0))) << k.name;
        EXPECT_EQ(writes.load(), k.sends + 1) << k.name;
    }
}

// Reads keep their retry on a new connection; a call whose client has gone
// sends nothing, neither its first request nor its retry.
TEST(TcpDriver, NothingIsSentForAClientThatLeft) {
    std::atomic<int> reads{0};
    TcpPeer peer([&](int fd, int) {
        for (;;) {
            Bytes req = readN(fd, 12);
            if (req.size() < 12) return;
            ++reads;  // and never answered
        }
    });
    CreateResult made = NewModbusTcpDriver("127.0.0.1", std::stoll(peer.address().substr(10)), 1, 300ms);
    ASSERT_FALSE(made.err) << made.err.text();
    Driver& d = *made.driver;

    EXPECT_TRUE(d.Read("hr:0").err);
    EXPECT_EQ(reads.load(), 2) << "a read on a silent device is tried twice";

    {
        auto gone = [] { return false; };
        ClientPresenceScope presence(gone);
        EXPECT_EQ(d.Read("hr:0").err.text(), kClientGoneText);
        EXPECT_EQ(d.Write("hr:0", Value(1.0)).text(), kClientGoneText);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reads.load(), 2) << "nothing went out for a client that had left";

    // The client leaves while the first attempt waits for its reply.
    auto there = [&] { return reads.load() < 3; };
    ClientPresenceScope presence(there);
    const Error err = d.Read("hr:0").err;
    EXPECT_THAT(err.text(), ::testing::EndsWith("i/o timeout"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reads.load(), 3) << "no retry once the client has gone";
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
