// Write execution: encodings as byte tables, kind checks and error texts.
#include <gtest/gtest.h>

#include <cmath>

#include "fake_client.h"
#include "protocols/modbus/execute.h"

namespace tarnel::modbus {
namespace {

using testing::Call;
using testing::data;
using testing::failed;
using testing::FakeClient;
using testing::parse;

// One row of the encoding table: a value written to an address, and the single request that must
// come out of it.
struct Encoding {
    const char* address;
    Value value;
    // For function codes 5 and 6 the third field is the value written and the payload is empty.
    // For 15 and 16 it is the number of coils or registers, and the payload holds their bytes.
    Call want;
};

// Pads with zero bytes to n bytes, working on its own copy. It spells out a string that fills only
// part of its registers: "AB" in the default 10 registers is two letters and 18 zeros.
Bytes with(Bytes b, std::size_t n) {
    b.resize(n, 0);
    return b;
}

// Fractions are cut toward zero before the range is judged, so -3.7 goes out as -3 (0xFFFD) and
// 65535.9 still fits as 0xFFFF. Signed and unsigned types of one width accept the same joint range
// and keep the bit pattern: 65535 into hr-int16 gives 0xFFFF, -1 into hr-uint64 gives eight 0xFF
// bytes. NaN written to a 64-bit integer becomes zero. 18446744073709549568 is the largest double
// below 2^64, hence the ending F8 00.
TEST(ExecuteWrite, EncodesByteTable) {
    // A string quantity above zero fixes the size: with 2 registers "ABCDEF" is cut to four bytes.
    // Quantity 0 fits the size to the text, padded to a whole register, so "ABC" takes 2 registers
    // and 1e6, written as "1e+06", takes 3. Lists work the other way: their own length decides, so
    // hr:10:4 with two numbers writes 2 registers, and coil:2:1 with ten booleans writes 10 coils
    // packed as FF 02.
    const Encoding cases[] = {
        {"hr:10", 3.9, {6, 10, 3, {}}},
        {"hr:10", -1.0, {6, 10, 0xFFFF, {}}},
        {"hr-int16:10", -3.7, {6, 10, 0xFFFD, {}}},
        {"hr:10", std::int64_t{-2}, {6, 10, 0xFFFE, {}}},
        {"hr-int32:10", -2.0, {16, 10, 2, {0xFF, 0xFF, 0xFF, 0xFE}}},
        {"hr-int32-swapped:10", -2.0, {16, 10, 2, {0xFF, 0xFE, 0xFF, 0xFF}}},
        {"hr-uint32:10", 65537.0, {16, 10, 2, {0x00, 0x01, 0x00, 0x01}}},
        {"hr-int64:10", -2.0, {16, 10, 4, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}}},
        {"hr-uint64:10", 1.5, {16, 10, 4, {0, 0, 0, 0, 0, 0, 0, 1}}},
        {"hr-uint64:10", 18446744073709549568.0, {16, 10, 4, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8, 0x00}}},
        {"hr-uint64:10", std::uint64_t{18446744073709551615u}, {16, 10, 4, Bytes(8, 0xFF)}},
        {"hr-int64:10", std::nan(""), {16, 10, 4, Bytes(8, 0)}},
        // The edges of the register widths, signed and unsigned ranges together.
        {"hr:10", 65535.9, {6, 10, 0xFFFF, {}}},
        {"hr:10", -32768.9, {6, 10, 0x8000, {}}},
        {"hr-int16:10", std::int64_t{65535}, {6, 10, 0xFFFF, {}}},
        {"hr-int32:10", 4294967295.0, {16, 10, 2, {0xFF, 0xFF, 0xFF, 0xFF}}},
        {"hr-uint32:10", -2147483648.0, {16, 10, 2, {0x80, 0x00, 0x00, 0x00}}},
        {"hr-int64:10", 9223372036854775808.0, {16, 10, 4, {0x80, 0, 0, 0, 0, 0, 0, 0}}},
        {"hr-int64:10", 18446744073709549568.0, {16, 10, 4, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8, 0x00}}},
        {"hr-uint64:10", -9223372036854775808.0, {16, 10, 4, {0x80, 0, 0, 0, 0, 0, 0, 0}}},
        {"hr-uint64:10", -1.0, {16, 10, 4, Bytes(8, 0xFF)}},
        {"hr-int16:10:2", ValueList{65535.0, -32768.0}, {16, 10, 2, {0xFF, 0xFF, 0x80, 0x00}}},
        {"hr-float:10", 1.1, {16, 10, 2, {0x3F, 0x8C, 0xCC, 0xCD}}},
        {"hr-float-swapped:10", 1.1, {16, 10, 2, {0xCC, 0xCD, 0x3F, 0x8C}}},
        {"hr-float-badc:10", 1.1, {16, 10, 2, {0x8C, 0x3F, 0xCD, 0xCC}}},
        {"hr-float-dcba:10", 1.1, {16, 10, 2, {0xCD, 0xCC, 0x8C, 0x3F}}},
        {"hr-float:10", std::int64_t{2}, {16, 10, 2, {0x40, 0x00, 0x00, 0x00}}},
        // The largest float goes out as it is; infinity stays infinity.
        {"hr-float:10", 3.4028234663852886e38, {16, 10, 2, {0x7F, 0x7F, 0xFF, 0xFF}}},
        {"hr-float:10", -HUGE_VAL, {16, 10, 2, {0xFF, 0x80, 0x00, 0x00}}},
        {"hr-double:10", 1.5, {16, 10, 4, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}}},
        {"hr-double-swapped:10", 1.5, {16, 10, 4, {0, 0, 0, 0, 0, 0, 0x3F, 0xF8}}},
        {"hr-string:10", "AB", {16, 10, 10, with({'A', 'B'}, 20)}},
        {"hr-string:10:2", "ABCDEF", {16, 10, 2, {'A', 'B', 'C', 'D'}}},
        {"hr-string:10:2", "ABCD", {16, 10, 2, {'A', 'B', 'C', 'D'}}},
        {"hr-string:10:0", "ABC", {16, 10, 2, {'A', 'B', 'C', 0}}},
        {"hr-string:10:0", "ABCD", {16, 10, 2, {'A', 'B', 'C', 'D'}}},
        {"hr-string-swapped:10:0", "ABC", {16, 10, 2, {'B', 'A', 0, 'C'}}},
        {"hr-string:10:0", 42.0, {16, 10, 1, {'4', '2'}}},
        {"hr-string:10:0", 1e6, {16, 10, 3, {'1', 'e', '+', '0', '6', 0}}},
        {"hr-string:10:0", true, {16, 10, 2, {'t', 'r', 'u', 'e'}}},
        {"hr-string:10:1", "\xC3\xA9\xC3\xA9", {16, 10, 1, {0xC3, 0xA9}}},
        {"hr:10:4", ValueList{1.0, 2.0}, {16, 10, 2, {0, 1, 0, 2}}},
        {"hr-int16:10:2", ValueList{-1.0, 2.7}, {16, 10, 2, {0xFF, 0xFF, 0x00, 0x02}}},
        {"coil:0", true, {5, 0, 0xFF00, {}}},
        {"coil:0", false, {5, 0, 0x0000, {}}},
        {"coil:0:8", ValueList{true, false, true}, {15, 0, 3, {0x05}}},
        {"coil:2:1", ValueList{true, true, true, true, true, true, true, true, false, true}, {15, 2, 10, {0xFF, 0x02}}},
    };
    for (const Encoding& c : cases) {
        FakeClient client;
        // No reply is queued for these rows, so the write must succeed on what the fake answers
        // with an empty queue.
        WriteOutcome out = ExecuteWrite(&client, parse(c.address), c.value);
        EXPECT_FALSE(out.err) << c.address << ": " << out.err.text();
        // Even a 64-bit value or a list must leave as one request, so that its registers are not
        // written piecemeal. The assertion also guards the index below.
        ASSERT_EQ(client.calls.size(), 1u) << c.address;
        EXPECT_EQ(client.calls[0], c.want) << c.address;
    }
}

// A register has no request here for one bit, so the write first reads the register, changes the
// bit and writes the whole word back. Setting bit 3 of 0x0001 gives 0x0009, and clearing it again
// gives 0x0001. An address without an index means bit 0, so clearing it in 0xFFFF leaves 0xFFFE.
TEST(ExecuteWrite, BitIsReadModifyWrite) {
    struct Case {
        const char* address;
        bool value;
        // The register as the read returns it, high byte first; the neighbouring bits in it must
        // survive the write.
        Bytes before;
        std::uint16_t after;
    };
    const Case cases[] = {
        {"hr-bit:10:3", true, {0x00, 0x01}, 0x0009},
        {"hr-bit:10:3", false, {0x00, 0x09}, 0x0001},
        {"hr-bit:10:15", true, {0x00, 0x00}, 0x8000},
        {"hr-bit:10", false, {0xFF, 0xFF}, 0xFFFE},
    };
    for (const Case& c : cases) {
        FakeClient client;
        // This reply answers the read, which comes first; nothing is queued for the write that
        // follows.
        client.replies.push_back(data(c.before));
        WriteOutcome out = ExecuteWrite(&client, parse(c.address), c.value);
        EXPECT_FALSE(out.err) << out.err.text();
        ASSERT_EQ(client.calls.size(), 2u);
        // The read must be the first call and ask for exactly the one register that is then
        // written, since the new word is built from its reply.
        EXPECT_EQ(client.calls[0], (Call{3, 10, 1, {}}));
        EXPECT_EQ(client.calls[1], (Call{6, 10, c.after, {}}));
    }
}

// One write that must be turned down before any request goes out, with the exact text the caller
// sees.
struct Refusal {
    const char* address;
    Value value;
    const char* text;
};

// Three kinds of refusal share this table: a value of the wrong kind, a number outside the
// register's range, and a quantity beyond the Modbus limits. Kinds are not converted: "12" is no
// integer for hr, and an unsigned 64-bit value is refused there even when it is 1, though
// hr-uint64 takes it. An empty list is an error of its own for coils, but for registers it fails
// as quantity 0.
TEST(ExecuteWrite, KindErrorsSendNothing) {
    // The number in a range text is formatted by its kind: the double 4294967296.0 appears as
    // 4.294967296e+09, the integer -2147483649 in plain digits. Range limits are tested with the
    // nearest doubles outside them, such as -9223372036854777856, the next one below -2^63. For
    // floats the double itself is compared with the largest float, so 3.4028235e38 is just too
    // big. The 247 letters at the end round up to 124 registers, one more than a write may carry.
    const Refusal cases[] = {
        {"hr:10", true, "value must be an integer number"},
        {"hr:10", "12", "value must be an integer number"},
        {"hr:10", Value{}, "value must be an integer number"},
        {"hr:10", std::uint64_t{1}, "value must be an integer number"},
        {"hr-int32:10", "1", "value must be an integer number for 32-bit register"},
        {"hr-uint32-swapped:10", false, "value must be an integer number for 32-bit register"},
        {"hr-uint64:10", ValueList{}, "value must be an integer number for 64-bit register"},
        {"hr-float:10", "1.5", "value must be a floating point or integer number"},
        {"hr-double-swapped:10", Value{}, "value must be a floating point or integer number"},
        {"hr-float-dcba:10", std::uint64_t{3}, "value must be a floating point or integer number"},
        {"hr-bit:10:1", 1.0, "value must be a boolean for bit write"},
        {"hr:10:4", 1.0, "value must be an array of numbers for block write"},
        {"hr-int16:10:2", ValueList{1.0, "2"}, "array elements must be numbers"},
        {"coil:0", 1.0, "value must be a boolean for coil write"},
        {"coil:0:8", true, "value for block coil write must be an array of booleans"},
        {"coil:0:8", ValueList{}, "cannot write empty coil array"},
        {"coil:0:8", ValueList{true, 1.0}, "elements for block coil write must be booleans"},
        {"di:0", true, "cannot write to read-only target 'discrete'"},
        {"di:0:3", ValueList{true}, "cannot write to read-only target 'discrete'"},
        {"ir:0", 1.0, "cannot write to read-only target 'ir'"},
        {"ir-float:0", 1.0, "cannot write to read-only target 'ir'"},
        // Numbers the register cannot hold.
        {"hr:10", 65536.0, "value 65536 out of range for 16-bit register (-32768 to 65535)"},
        {"hr:10", 65537.0, "value 65537 out of range for 16-bit register (-32768 to 65535)"},
        {"hr:10", 70000.0, "value 70000 out of range for 16-bit register (-32768 to 65535)"},
        {"hr-int16:10", -32769.0, "value -32769 out of range for 16-bit register (-32768 to 65535)"},
        {"hr-uint16:10", std::int64_t{65536}, "value 65536 out of range for 16-bit register (-32768 to 65535)"},
        {"hr:10", HUGE_VAL, "value +Inf out of range for 16-bit register (-32768 to 65535)"},
        {"hr-uint32:10", 4294967296.0, "value 4.294967296e+09 out of range for 32-bit register (-2147483648 to 4294967295)"},
        {"hr-uint32-cdab:10", 4294967296.0 + 2,
         "value 4.294967298e+09 out of range for 32-bit register (-2147483648 to 4294967295)"},
        {"hr-int32-swapped:10", -2147483649.0,
         "value -2.147483649e+09 out of range for 32-bit register (-2147483648 to 4294967295)"},
        {"hr-int32:10", std::int64_t{-2147483649},
         "value -2147483649 out of range for 32-bit register (-2147483648 to 4294967295)"},
        {"hr-int64:10", 18446744073709551616.0,
         "value 1.8446744073709552e+19 out of range for 64-bit register (-9223372036854775808 to 18446744073709551615)"},
        {"hr-uint64:10", -9223372036854777856.0,
         "value -9.223372036854778e+18 out of range for 64-bit register (-9223372036854775808 to 18446744073709551615)"},
        {"hr-int64:10", 1e300, "value 1e+300 out of range for 64-bit register (-9223372036854775808 to 18446744073709551615)"},
        {"hr-uint64:10", 1e300, "value 1e+300 out of range for 64-bit register (-9223372036854775808 to 18446744073709551615)"},
        {"hr-int64:10", -1e300,
         "value -1e+300 out of range for 64-bit register (-9223372036854775808 to 18446744073709551615)"},
        // A finite number past the largest 32-bit float would be written as
        // infinity.
        {"hr-float:10", 1e40, "value 1e+40 out of range for 32-bit float register (-3.4028234663852886e+38 to 3.4028234663852886e+38)"},
        {"hr-float-cdab:10", -1e40,
         "value -1e+40 out of range for 32-bit float register (-3.4028234663852886e+38 to 3.4028234663852886e+38)"},
        {"hr-float-dcba:10", 3.4028235e38,
         "value 3.4028235e+38 out of range for 32-bit float register (-3.4028234663852886e+38 to 3.4028234663852886e+38)"},
        {"hr-int16:10:2", ValueList{std::int64_t{70000}},
         "array element 0: value 70000 out of range for 16-bit register (-32768 to 65535)"},
        {"hr:10:3", ValueList{1.0, -40000.0}, "array element 1: value -40000 out of range for 16-bit register (-32768 to 65535)"},
        // Quantities the client refuses before sending.
        {"hr:10:4", ValueList{}, "failed to write multiple registers: modbus: quantity '0' must be between '1' and '123',"},
        {"hr-string:10:124", "x", "failed to write string: modbus: quantity '124' must be between '1' and '123',"},
        {"hr-string:10:0", "", "failed to write string: modbus: quantity '0' must be between '1' and '123',"},
        {"hr-string-swapped:10:0", std::string(247, 'x'),
         "failed to write string-swapped: modbus: quantity '124' must be between '1' and '123',"},
    };
    for (const Refusal& c : cases) {
        FakeClient client;
        WriteOutcome out = ExecuteWrite(&client, parse(c.address), c.value);
        ASSERT_TRUE(out.err) << c.address;
        EXPECT_EQ(out.err.text(), c.text) << c.address;
        // The device is not at fault when the caller's value or quantity is refused, which sets
        // these errors apart from failed requests.
        EXPECT_FALSE(out.deviceFault) << c.address;
        EXPECT_TRUE(client.calls.empty()) << c.address;
    }
    FakeClient client;
    // One coil more than the limit of 1968 for a single write, which is lower than the 2000
    // allowed for a read.
    ValueList many(1969, Value(true));
    // The address asks for one coil, yet the text names 1969, which shows that the limit is
    // applied to the length of the list.
    WriteOutcome out = ExecuteWrite(&client, parse("coil:0:1"), Value(many));
    EXPECT_EQ(out.err.text(), "failed to write multiple coils: modbus: quantity '1969' must be between '1' and '1968',");
    // The same check for registers: 124 values against a limit of 123, again with an address that
    // names only one.
    ValueList big(124, Value(1.0));
    out = ExecuteWrite(&client, parse("hr:0:1"), Value(big));
    EXPECT_EQ(out.err.text(), "failed to write multiple registers: modbus: quantity '124' must be between '1' and '123',");
}

// Each write path puts its own words before the client's error, and these texts tell a maintainer
// which branch ran. Among these rows only the single register write names its address.
TEST(ExecuteWrite, ClientFailureTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"coil:1", "failed to write single coil: boom"},
        {"hr:7", "failed to write single register at 7: boom"},
        {"hr-int32:7", "failed to write 32-bit register: boom"},
        {"hr-uint32-swapped:7", "failed to write 32-bit swapped register: boom"},
        {"hr-int64:7", "failed to write 64-bit int: boom"},
        {"hr-float:7", "failed to write float32: boom"},
        {"hr-float-swapped:7", "failed to write float-swapped: boom"},
        {"hr-float-badc:7", "failed to write float-badc: boom"},
        {"hr-float-dcba:7", "failed to write float-dcba: boom"},
        {"hr-double:7", "failed to write double: boom"},
        {"hr-double-swapped:7", "failed to write double-swapped: boom"},
        {"hr-string:7", "failed to write string: boom"},
        {"hr-string-swapped:7", "failed to write string-swapped: boom"},
        {"hr:7:2", "failed to write multiple registers: boom"},
        {"coil:7:2", "failed to write multiple coils: boom"},
        {"hr-bit:7:1", "failed to read register before bit write: boom"},
    };
    for (const auto& [address, text] : cases) {
        FakeClient client;
        // The one queued failure meets the first request. For most rows that is the write itself,
        // but for hr-bit it is the read, hence the different text.
        client.replies.push_back(failed("boom"));
        // Picks a value of the kind each address accepts, so that the write gets past the kind
        // checks and reaches the client. The order matters: coil:7:2 must match the block test
        // before the general coil test, or it would get a single boolean and be refused. The rest
        // take 1.0, including the strings, which write a number as text.
        Value v = std::string_view(address).starts_with("coil:7:") ? Value(ValueList{true})
                  : std::string_view(address).starts_with("hr:7:") ? Value(ValueList{1.0})
                  : std::string_view(address).find("bit") != std::string_view::npos ||
                            std::string_view(address).starts_with("coil")
                      ? Value(true)
                      : Value(1.0);
        WriteOutcome out = ExecuteWrite(&client, parse(address), v);
        EXPECT_EQ(out.err.text(), text);
        // The request was made and failed, so unlike a refused value this counts against the
        // device.
        EXPECT_TRUE(out.deviceFault) << address;
    }
    FakeClient client;
    // The read succeeds with a zero register and the second reply fails the write, which reaches
    // the other error text of the bit path.
    client.replies.push_back(data({0, 0}));
    client.replies.push_back(failed("boom"));
    EXPECT_EQ(ExecuteWrite(&client, parse("hr-bit:7"), true).err.text(), "failed to write back modified bit register: boom");
    FakeClient shortRead;
    // One byte is only half a register. Writing back a word built from it would make up the
    // missing eight bits, so the bit write has to stop after the read.
    shortRead.replies.push_back(data({0}));
    WriteOutcome out = ExecuteWrite(&shortRead, parse("hr-bit:7"), true);
    EXPECT_EQ(out.err.text(), "failed to read register before bit write: insufficient bytes returned (expected 2, got 1)");
    EXPECT_EQ(shortRead.calls.size(), 1u) << "nothing is written after a short read";
}

// A hand-made record with a datatype unknown to the writer must end in an error text. The value
// 1.0 is acceptable to a plain register, so its kind cannot be the cause.
TEST(ExecuteWrite, RecordsTheGrammarNeverMakes) {
    FakeClient client;
    ParsedAddress odd{"hr", "nonsense", 0, 1, 0, false};
    EXPECT_EQ(ExecuteWrite(&client, odd, 1.0).err.text(), "unsupported register write type: nonsense");
    // With a null client the write returns an error instead of using the pointer, with the same
    // text as a read.
    EXPECT_EQ(ExecuteWrite(nullptr, parse("hr:0"), 1.0).err.text(), "modbus client is not connected");
}

}  // namespace
}  // namespace tarnel::modbus
