// The PDU core: requests as bytes, reply checks and their texts.
#include <gtest/gtest.h>

#include "protocols/modbus/client/pdu.h"

namespace tarnel::modbus {
namespace {

// Checks the functions that build request PDUs and judge reply PDUs, without any framing. Requests
// are compared as a function code plus data bytes, and replies are written by hand so that each
// breaks one rule. Success shows as an Error that converts to false; for failures the whole text
// is compared, so a change of wording in the PDU code must be made here too.
TEST(Pdu, RequestBytes) {
    EXPECT_EQ(readRequest(3, 0x006B, 3), (Pdu{3, {0x00, 0x6B, 0x00, 0x03}}));
    EXPECT_EQ(writeSingleRequest(5, 0x00AC, 0xFF00), (Pdu{5, {0x00, 0xAC, 0xFF, 0x00}}));
    const std::uint8_t regs[] = {0x00, 0x0A, 0x01, 0x02};
    // The 04 after the quantity is the byte count: two registers of 2 bytes each.
    EXPECT_EQ(writeMultipleRequest(16, 1, 2, regs), (Pdu{16, {0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}}));
}

TEST(Pdu, QuantityRange) {
    EXPECT_FALSE(checkQuantity(1, 125));
    EXPECT_FALSE(checkQuantity(125, 125));
    // The range includes both ends, and the comma that closes the message is part of the compared
    // text.
    EXPECT_EQ(checkQuantity(0, 2000).text(), "modbus: quantity '0' must be between '1' and '2000',");
    EXPECT_EQ(checkQuantity(1969, 1968).text(), "modbus: quantity '1969' must be between '1' and '1968',");
}

TEST(Pdu, FunctionAndExceptionChecks) {
    Pdu request = readRequest(3, 0, 1);
    EXPECT_FALSE(checkFunction(request, Pdu{3, {2, 0, 0}}));
    // Codes 7 and 0xFF are there for the fallback name.
    const std::pair<std::uint8_t, const char*> names[] = {
        {1, "illegal function"},        {2, "illegal data address"},
        {3, "illegal data value"},      {4, "server device failure"},
        {5, "acknowledge"},             {6, "server device busy"},
        {8, "memory parity error"},     {10, "gateway path unavailable"},
        {11, "gateway target device failed to respond"}, {7, "unknown"}, {0xFF, "unknown"},
    };
    for (auto [code, name] : names) {
        // An exception reply sets the top bit of the function: 3 | 0x80 = 0x83, printed as 131.
        EXPECT_EQ(checkFunction(request, Pdu{0x83, {code}}).text(),
                  "modbus: exception '" + std::to_string(code) + "' (" + name + "), function '131'");
    }
    EXPECT_EQ(checkFunction(request, Pdu{0x83, {}}).text(), "modbus: response data is empty");
    EXPECT_EQ(checkFunction(request, Pdu{4, {2, 0, 0}}).text(),
              "modbus: response function code '4' does not match request '3'");
}

TEST(Pdu, ReadReplyData) {
    Bytes out;
    EXPECT_FALSE(readReplyData(Pdu{3, {2, 0xAB, 0xCD}}, out));
    EXPECT_EQ(out, (Bytes{0xAB, 0xCD}));
    // A count of 0 is a valid reply; out still holds two bytes from the call above, so this also
    // shows that it is cleared.
    EXPECT_FALSE(readReplyData(Pdu{1, {0}}, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(readReplyData(Pdu{3, {}}, out).text(), "modbus: response data is empty");
    EXPECT_EQ(readReplyData(Pdu{3, {4, 1, 2}}, out).text(), "modbus: response data size '2' does not match count '4'");
    // Surplus data is refused just like missing data: count 1 with 2 bytes behind it.
    EXPECT_EQ(readReplyData(Pdu{3, {1, 1, 2}}, out).text(), "modbus: response data size '2' does not match count '1'");
}

TEST(Pdu, WriteEcho) {
    EXPECT_FALSE(checkWriteEcho(Pdu{6, {0, 7, 0x12, 0x34}}, 7, 0x1234, Echo::Value));
    EXPECT_EQ(checkWriteEcho(Pdu{6, {}}, 7, 1, Echo::Value).text(), "modbus: response data is empty");
    EXPECT_EQ(checkWriteEcho(Pdu{6, {0, 7, 0}}, 7, 1, Echo::Value).text(),
              "modbus: response data size '3' does not match expected '4'");
    EXPECT_EQ(checkWriteEcho(Pdu{6, {0, 8, 0, 1}}, 7, 1, Echo::Value).text(),
              "modbus: response address '8' does not match request '7'");
    // 65280 is 0xFF00, the value sent to switch a coil on.
    EXPECT_EQ(checkWriteEcho(Pdu{5, {0, 7, 0, 0}}, 7, 0xFF00, Echo::Value).text(),
              "modbus: response value '0' does not match request '65280'");
    // Echo::Quantity compares the same two bytes as Echo::Value does, but the text then says
    // quantity.
    EXPECT_EQ(checkWriteEcho(Pdu{16, {0, 7, 0, 3}}, 7, 2, Echo::Quantity).text(),
              "modbus: response quantity '3' does not match request '2'");
}

}  // namespace
}  // namespace tarnel::modbus
