// The transport layer over real sockets: connect failures, deadlines, idle
// closing with transparent reopening, and the serial settings.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "transport/link.h"
#include "transport/serial_config.h"
#include "transport/serial_stream.h"
#include "transport/tcp_stream.h"
#include "wire_peer.h"

namespace tarnel::transport {
namespace {

using namespace std::chrono_literals;
using tarnel::testing::TcpPeer;

using tarnel::testing::eventually;

TEST(TcpStream, RefusedConnectNamesTheAddress) {
    int port;
    {
        TcpPeer closed([](int, int) {});
        port = std::stoi(closed.address().substr(10));
    }
    TcpStream s("127.0.0.1:" + std::to_string(port));
    Error err = s.open(deadlineAfter(1s));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
    EXPECT_FALSE(s.isOpen());
}

TEST(TcpStream, AddressForms) {
    // Each text is what follows "dial tcp: " in the error. The last two ports would both wrap to
    // 15020 in 16 bits (80556 - 65536, and 4294982316 - 4294967296), a valid port, so a range
    // check after narrowing would miss them.
    const std::pair<const char*, const char*> bad[] = {
        {"::1:502", "address ::1:502: too many colons in address"},
        {"10.0.0.1", "address 10.0.0.1: missing port in address"},
        {"[::1:502", "address [::1:502: missing ']' in address"},
        // Past 16 bits the number would wrap onto another port.
        {"127.0.0.1:80556", "address 127.0.0.1:80556: invalid port"},
        {"[::1]:4294982316", "address [::1]:4294982316: invalid port"},
    };
    for (auto [address, text] : bad) {
        TcpStream s(address);
        EXPECT_EQ(s.open(deadlineAfter(1s)).text(), std::string("dial tcp: ") + text);
    }
    std::string host, port;
    // The brackets only keep the colons of the address apart from the one before the port; the
    // host comes back without them.
    EXPECT_FALSE(splitHostPort("[::1]:502", host, port));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, "502");
}

TEST(TcpStream, ReadTimesOutAndSeesTheClose) {
    TcpPeer peer([](int fd, int) { tarnel::testing::readN(fd, 1); });  // reads one byte, then closes
    TcpStream s(peer.address());
    ASSERT_FALSE(s.open(deadlineAfter(1s)));
    std::uint8_t buf[8];
    // Nothing has been written yet, so the peer still waits for its one byte and neither answers
    // nor closes: only the deadline can end this read.
    ReadResult r = s.readSome(buf, deadlineAfter(50ms));
    EXPECT_EQ(r.end, ReadEnd::TimedOut);
    EXPECT_EQ(r.err.text(), "read tcp " + peer.address() + ": i/o timeout");
    // This byte lets the peer's handler return. The read that follows then ends by the close, well
    // before its 2 s are over.
    const std::uint8_t one[] = {1};
    ASSERT_FALSE(s.writeAll(one, deadlineAfter(1s)));
    r = s.readSome(buf, deadlineAfter(2s));
    EXPECT_EQ(r.end, ReadEnd::Closed);
    EXPECT_EQ(r.err.text(), "read tcp " + peer.address() + ": EOF");
}

TEST(Link, IdleCloseAndTransparentReopen) {
    TcpPeer peer([](int fd, int) {
        // Echo until the client goes away.
        for (;;) {
            auto b = tarnel::testing::readN(fd, 1);
            // An empty read means the client has closed; without this return the loop would spin
            // on a dead connection.
            if (b.empty()) return;
            tarnel::testing::writeAll(fd, b);
        }
    });
    auto link = Link::make(std::make_unique<TcpStream>(peer.address()), 1s, 100ms);
    ASSERT_FALSE(link->open());
    // Sends one byte through an exchange and returns the byte that came back. If the exchange
    // fails before the read, the result stays 0, so the callers send other values.
    auto echo = [&](std::uint8_t v) {
        std::uint8_t got = 0;
        Error err = link->exchange([&](Stream& s) {
            const std::uint8_t out[] = {v};
            if (Error e = s.writeAll(out, deadlineAfter(1s))) return e;
            std::uint8_t in[1];
            ReadResult r = s.readSome(in, deadlineAfter(1s));
            got = in[0];
            return r.err;
        });
        EXPECT_FALSE(err) << err.text();
        return got;
    };
    EXPECT_EQ(echo(7), 7);
    EXPECT_TRUE(link->isOpen());
    EXPECT_TRUE(eventually([&] { return !link->isOpen(); })) << "the idle timer closes the connection";
    EXPECT_EQ(echo(9), 9) << "the next exchange opens it again";
    // One connection comes from open() and one from the second echo. A count of 2 shows that the
    // link really reconnected and did not keep the first socket.
    EXPECT_TRUE(eventually([&] { return peer.accepted() == 2; }));
    EXPECT_FALSE(link->close());
    EXPECT_FALSE(link->isOpen());
}

TEST(Link, BusyLinkIsNotClosedUnderAnExchange) {
    // The peer asks for far more than the single byte sent, so it does not hang up first while the
    // exchange sleeps.
    TcpPeer peer([](int fd, int) { tarnel::testing::readN(fd, 1000); });
    auto link = Link::make(std::make_unique<TcpStream>(peer.address()), 1s, 20ms);
    ASSERT_FALSE(link->open());
    // An exchange longer than the idle time keeps its connection.
    Error err = link->exchange([&](Stream& s) {
        // 150 ms is more than seven idle times of 20 ms, so an idle timer that ignored the running
        // exchange would have closed the stream by now.
        std::this_thread::sleep_for(150ms);
        EXPECT_TRUE(s.isOpen());
        const std::uint8_t out[] = {1};
        return s.writeAll(out, deadlineAfter(1s));
    });
    EXPECT_FALSE(err);
}

TEST(Link, ManyLinksShareOneTimerThread) {
    TcpPeer peer([](int, int) {});
    std::vector<std::shared_ptr<Link>> links;
    for (int i = 0; i < 20; ++i) {
        links.push_back(Link::make(std::make_unique<TcpStream>(peer.address()), 1s, 30ms));
        ASSERT_FALSE(links.back()->open());
    }
    // No exchange runs on these links, so each has to be closed by its own idle time. One link
    // still open fails the round, and the poll tries again.
    EXPECT_TRUE(eventually([&] {
        for (auto& l : links)
            if (l->isOpen()) return false;
        return true;
    }));
    links.clear();  // destroying links with settled timers is clean
}

TEST(SerialConfig, SettingsTable) {
    // The fields are device, baud rate, character size, stop bits and parity. Each row has one bad
    // value, so the text shows which check refused it. 19201 is next to the valid 19200: rates are
    // matched exactly, not rounded.
    const std::pair<SerialConfig, const char*> bad[] = {
        {{"/dev/x", 19201, 8, 1, "E"}, "serial: unsupported baud rate 19201"},
        {{"/dev/x", 0, 8, 1, "E"}, "serial: unsupported baud rate 0"},
        {{"/dev/x", 9600, 9, 1, "E"}, "serial: unsupported character size 9"},
        {{"/dev/x", 9600, 4, 1, "N"}, "serial: unsupported character size 4"},
        {{"/dev/x", 9600, 8, 3, "E"}, "serial: unsupported stop bits 3"},
        {{"/dev/x", 9600, 8, 0, "E"}, "serial: unsupported stop bits 0"},
        {{"/dev/x", 9600, 8, 1, "e"}, "serial: unsupported parity e"},
        {{"/dev/x", 9600, 8, 1, "None"}, "serial: unsupported parity None"},
    };
    for (const auto& [cfg, text] : bad) {
        termios t{};
        EXPECT_EQ(makeTermios(cfg, t).text(), text);
        SerialStream s(cfg);  // checked before the device is touched
        // open() passes the settings error on unchanged, without the "open <device>: " prefix that
        // a failure at the device gets.
        EXPECT_EQ(s.open(deadlineAfter(1s)).text(), text);
    }
    for (std::int64_t baud : {50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600,
                              115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000,
                              2500000, 3000000, 3500000, 4000000}) {
        termios t{};
        EXPECT_FALSE(makeTermios({"/dev/x", baud, 8, 1, "N"}, t)) << baud;
    }
    termios t{};
    ASSERT_FALSE(makeTermios({"/dev/x", 9600, 7, 2, "O"}, t));
    // The character size is a field of several bits, so it is masked and compared whole: CS8
    // contains the bit of CS7, and a plain bit test would accept it too.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & PARENB);
    EXPECT_TRUE(t.c_cflag & PARODD);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_iflag & INPCK);
    // Frames are binary: canonical mode would hold bytes back until a line end, echo would send
    // them back, and ISIG would turn bytes such as 0x03 into signals.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    // The same termios is passed again with parity still set from the 7-O-2 call, so the two
    // checks below also prove that "N" clears the old flags.
    ASSERT_FALSE(makeTermios({"/dev/x", 9600, 8, 1, "N"}, t));
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_FALSE(t.c_iflag & INPCK);
}

TEST(SerialStream, MissingDevice) {
    // The settings are valid here, so the error can only come from opening the device.
    SerialStream s({"/dev/no-such-tty", 9600, 8, 1, "N"});
    EXPECT_EQ(s.open(deadlineAfter(1s)).text(), "open /dev/no-such-tty: No such file or directory");
}

}  // namespace
}  // namespace tarnel::transport
