// The transport link's greeting: the handshake a protocol runs on every
// new connection, before any exchange, under the link's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "transport/link.h"
#include "transport/tcp_stream.h"
#include "wire_peer.h"

namespace tarnel::transport {
namespace {

using namespace std::chrono_literals;
using tarnel::testing::readN;
using tarnel::testing::TcpPeer;
using tarnel::testing::writeAll;

using tarnel::testing::eventually;

// One byte out, one byte back.
Error ping(Stream& s, std::uint8_t out, std::uint8_t& in) {
    // Write and read each get their own one-second deadline, so a silent peer costs a bounded wait
    // instead of hanging the test.
    const std::uint8_t b[] = {out};
    if (Error e = s.writeAll(b, deadlineAfter(1s))) return e;
    std::uint8_t r[1] = {0};
    // The buffer starts at zero, so a read that delivers nothing hands back 0, which matches
    // neither the greeting's answer nor the values echoed below.
    ReadResult got = s.readSome(r, deadlineAfter(1s));
    in = r[0];
    return got.err;
}

// Answers 'H' with 'h' (the handshake), then echoes everything.
void greeter(int fd, int) {
    // A connection that opens with anything but 'H' is dropped without an answer. An exchange on
    // an ungreeted connection therefore fails instead of being echoed by accident.
    auto hello = readN(fd, 1);
    if (hello != std::vector<std::uint8_t>{'H'}) return;
    writeAll(fd, {'h'});
    for (;;) {
        auto b = readN(fd, 1);
        if (b.empty()) return;
        writeAll(fd, b);
    }
}

TEST(LinkGreeting, RunsBeforeTheFirstExchangeOfEveryConnection) {
    TcpPeer peer(greeter);
    std::atomic<int> greetings{0};
    auto link = Link::make(std::make_unique<TcpStream>(peer.address()), 1s, 100ms, [&](Stream& s) {
        std::uint8_t in = 0;
        if (Error e = ping(s, 'H', in)) return e;
        // Counted once the peer has answered, so the count stands for completed round trips, not
        // attempts.
        ++greetings;
        return in == 'h' ? Error{} : Error::failure("bad greeting");
    });
    auto echo = [&](std::uint8_t v) {
        std::uint8_t in = 0;
        Error err = link->exchange([&](Stream& s) { return ping(s, v, in); });
        EXPECT_FALSE(err) << err.text();
        return in;
    };
    ASSERT_FALSE(link->open());
    EXPECT_EQ(greetings, 1);
    EXPECT_EQ(echo(5), 5);
    EXPECT_EQ(greetings, 1) << "an open link is not greeted again";
    // Nothing in the test closes the link here; it closes by itself after a quiet spell, and the
    // short 100ms given to make keeps that wait brief.
    EXPECT_TRUE(eventually([&] { return !link->isOpen(); }));
    EXPECT_EQ(echo(6), 6) << "the reopened connection was greeted first, or the peer would not echo";
    EXPECT_EQ(greetings, 2);
    // The link is still open from the last echo, yet open makes a new connection, which is why the
    // peer ends up with three accepted.
    ASSERT_FALSE(link->open()) << "an explicit open greets as well";
    EXPECT_EQ(greetings, 3);
    EXPECT_EQ(peer.accepted(), 3);
}

TEST(LinkGreeting, FailureClosesTheStreamAndFailsTheOpenOrExchange) {
    std::atomic<int> eofs{0};
    TcpPeer peer([&](int fd, int) {
        // Whatever comes, wait for the client to hang up.
        while (!readN(fd, 1).empty()) {
        }
        ++eofs;
    });
    auto link = Link::make(std::make_unique<TcpStream>(peer.address()), 1s, 10s, [](Stream& s) {
        const std::uint8_t b[] = {'H'};
        // The write succeeds and the greeting then fails by its own verdict, so the stream is
        // healthy and the link has to close it itself.
        if (Error e = s.writeAll(b, deadlineAfter(1s))) return e;
        return Error::failure("refused by the peer");
    });
    EXPECT_EQ(link->open().text(), "refused by the peer");
    EXPECT_FALSE(link->isOpen());
    EXPECT_TRUE(eventually([&] { return eofs == 1; })) << "the client closed the connection";

    bool ran = false;
    Error err = link->exchange([&](Stream&) {
        ran = true;
        return Error{};
    });
    EXPECT_EQ(err.text(), "refused by the peer");
    // The exchange tries a new connection, is greeted, and fails there; its own function must not
    // run on a stream that was not accepted. The second hang-up counted below belongs to that
    // attempt.
    EXPECT_FALSE(ran);
    EXPECT_FALSE(link->isOpen());
    EXPECT_TRUE(eventually([&] { return eofs == 2; }));
}

TEST(LinkGreeting, OpenFailureSkipsTheGreeting) {
    int port;
    {
        TcpPeer closed([](int, int) {});
        port = std::stoi(closed.address().substr(10));
    }
    bool greeted = false;
    auto link = Link::make(std::make_unique<TcpStream>("127.0.0.1:" + std::to_string(port)), 1s, 10s, [&](Stream&) {
        greeted = true;
        return Error{};
    });
    EXPECT_EQ(link->open().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
    EXPECT_FALSE(greeted);
}

}  // namespace
}  // namespace tarnel::transport
