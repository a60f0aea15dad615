// TCP and RTU framing and the CRC against known frames.
#include <gtest/gtest.h>

#include <array>

#include "protocols/modbus/client/rtu_frame.h"
#include "protocols/modbus/client/tcp_frame.h"

namespace tarnel::modbus {
namespace {

// Compares encoded RTU and TCP frames with fixed bytes, then feeds good and damaged replies to the
// decoders and compares the exact error texts. The RTU tests reuse one buffer: encode writes into
// it and returns the length n, and the checks look at the first n bytes. The decoders take the
// expected slave, unit or transaction id from the caller, so a mismatch is made by changing either
// the frame or the argument.
TEST(Crc16, KnownValues) {
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(rtuframe::crc16(check), 0x4B37);
    // With no input nothing is folded in, so the start value 0xFFFF comes back.
    EXPECT_EQ(rtuframe::crc16({}), 0xFFFF);
    std::array<std::uint8_t, rtuframe::kMaxAdu> buf{};
    // Read 10 holding registers from slave 1: the CRC goes low byte first.
    std::size_t n = rtuframe::encode(1, readRequest(3, 0, 10), buf.data());
    // The CRC here is 0xCDC5, sent as C5 CD; quantity 10 is 00 0A, since the other fields go high
    // byte first.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    n = rtuframe::encode(0x11, writeSingleRequest(6, 1, 3), buf.data());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), (Bytes{0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}));
}

TEST(RtuFrame, ExpectedLengthFromTheHead) {
    // Two bytes are too few to tell, which gives 0. A read reply of count 4 needs slave, function,
    // count, 4 data bytes and 2 of CRC: 9. An exception takes 5 bytes and a write echo 8.
    const std::pair<Bytes, std::size_t> cases[] = {
        {{1, 3}, 0},
        {{1, 3, 4}, 9},
        {{1, 1, 1}, 6},
        {{1, 0x83, 2}, 5},
        {{1, 0x90, 4}, 5},
        {{1, 6, 0}, 8},
        {{1, 15, 0}, 8},
        {{1, 16, 0}, 8},
        {{1, 5, 0}, 8},
        {{1, 0x2B, 0}, rtuframe::kUnknownLength},
    };
    for (const auto& [head, want] : cases) EXPECT_EQ(rtuframe::expectedLength(head), want);
}

TEST(RtuFrame, DecodeChecks) {
    std::array<std::uint8_t, rtuframe::kMaxAdu> buf{};
    Pdu reply{3, {2, 0x12, 0x34}};
    std::size_t n = rtuframe::encode(7, reply, buf.data());
    Pdu got;
    EXPECT_FALSE(rtuframe::decode({buf.data(), n}, 7, got));
    EXPECT_EQ(got, reply);

    EXPECT_EQ(rtuframe::decode({buf.data(), 3}, 7, got).text(), "modbus: response length '3' does not meet minimum '4'");
    EXPECT_EQ(rtuframe::decode({buf.data(), n}, 8, got).text(), "modbus: response slave id '7' does not match request '8'");
    // The CRC the frame carries is read, low byte first, before the damage below; it is the first
    // number in the error text.
    std::uint16_t good = static_cast<std::uint16_t>(buf[n - 2] | buf[n - 1] << 8);
    // This turns the data byte 0x12 into 0x13 and leaves slave, function and count intact, so the
    // CRC is what fails.
    buf[3] ^= 0x01;
    std::uint16_t want = rtuframe::crc16({buf.data(), n - 2});
    EXPECT_EQ(rtuframe::decode({buf.data(), n}, 7, got).text(),
              "modbus: response crc '" + std::to_string(good) + "' does not match expected '" + std::to_string(want) + "'");
}

TEST(TcpFrame, EncodeAndDecode) {
    std::array<std::uint8_t, tcpframe::kMaxAdu> buf{};
    std::size_t n = tcpframe::encode(0x0102, 0x11, readRequest(3, 0x006B, 3), buf.data());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n),
              (Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));

    // Length 5 counts the unit id, the function and the three data bytes after it.
    const Bytes reply = {0x01, 0x02, 0x00, 0x00, 0x00, 0x05, 0x11, 0x03, 0x02, 0xAB, 0xCD};
    Pdu got;
    EXPECT_FALSE(tcpframe::decode(reply, 0x0102, 0x11, got));
    EXPECT_EQ(got, (Pdu{3, {2, 0xAB, 0xCD}}));
}

TEST(TcpFrame, HeaderChecks) {
    struct Case {
        Bytes adu;
        const char* text;
    };
    // Each frame breaks one check. In the fourth, length 5 less the unit id promises 4 bytes, but
    // 2 follow; in the fifth, length 1 covers the unit id alone.
    const Case cases[] = {
        {{0x00, 0x09, 0, 0, 0, 3, 1, 3, 0}, "modbus: response transaction id '9' does not match request '1'"},
        {{0x00, 0x01, 0, 7, 0, 3, 1, 3, 0}, "modbus: response protocol id '7' does not match request '0'"},
        {{0x00, 0x01, 0, 0, 0, 3, 2, 3, 0}, "modbus: response unit id '2' does not match request '1'"},
        {{0x00, 0x01, 0, 0, 0, 5, 1, 3, 0}, "modbus: length in response '4' does not match pdu data length '2'"},
        {{0x00, 0x01, 0, 0, 0, 1, 1}, "modbus: response data is empty"},
    };
    for (const Case& c : cases) {
        Pdu got;
        EXPECT_EQ(tcpframe::decode(c.adu, 1, 1, got).text(), c.text);
    }
    std::uint16_t length = 0;
    const std::uint8_t zero[7] = {0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(tcpframe::headerLength(zero, length).text(), "modbus: length in response header '0' must not be zero");
    // 255 is one over the limit of 254, which is the unit id plus a PDU of 253 bytes.
    const std::uint8_t big[7] = {0, 1, 0, 0, 0x00, 0xFF, 1};
    EXPECT_EQ(tcpframe::headerLength(big, length).text(),
              "modbus: length in response header '255' must not greater than '254'");
    const std::uint8_t fine[7] = {0, 1, 0, 0, 0x00, 0xFE, 1};
    EXPECT_FALSE(tcpframe::headerLength(fine, length));
    EXPECT_EQ(length, 254);
}

}  // namespace
}  // namespace tarnel::modbus
