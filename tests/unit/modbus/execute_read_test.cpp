// Read execution: decodings as byte tables, and the error texts.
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

// One row of the decoding table: the register or bit bytes a read gets back, and the value and
// type name they must turn into. Register bytes come high byte first, as Modbus sends them.
struct Decoding {
    const char* address;
    Bytes reply;
    // A 32-bit float is widened to double, so the bytes of 1.1f are expected as 1.100000023841858,
    // not 1.1.
    Value want;
    const char* type;
};

// Word and byte orders are pinned by feeding one number in several layouts. For hr-float-badc the
// bytes 8C 3F CD CC are swapped within each register to 3F 8C CC CD, while hr-uint32-cdab takes
// the low word first, so 0001 0002 becomes 0x00020001. Strings lose trailing zero bytes only: a
// zero before a space stays, as do trailing spaces, and bytes that are not valid UTF-8 pass
// through unchanged.
TEST(ExecuteRead, DecodesByteTable) {
    // Bit replies are packed lowest bit first. For coil:0:10, 0x05 sets items 0 and 2, and bit 1
    // of the second byte, 0x02, sets item 9. A single read looks at bit 0 of the reply whatever
    // its address, so di:4 with 0xFE is false. An hr-bit index counts within the whole register,
    // so bit 15 of 80 00 is true.
    const Decoding cases[] = {
        {"hr:0", {0xFF, 0xFF}, std::int64_t{65535}, "int"},
        {"hr-int16:0", {0xFF, 0xFF}, std::int64_t{-1}, "int"},
        {"ir-int16:0", {0x80, 0x00}, std::int64_t{-32768}, "int"},
        {"hr-int32:0", {0xFF, 0xFF, 0xFF, 0xFE}, std::int64_t{-2}, "int"},
        {"hr-int32-swapped:0", {0xFF, 0xFE, 0xFF, 0xFF}, std::int64_t{-2}, "int"},
        {"hr-uint32:0", {0xFF, 0xFF, 0xFF, 0xFF}, std::int64_t{4294967295}, "int"},
        {"hr-uint32-cdab:0", {0x00, 0x01, 0x00, 0x02}, std::int64_t{0x00020001}, "int"},
        {"hr-int64:0", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, std::int64_t{-2}, "int"},
        {"hr-uint64:0", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, std::uint64_t{18446744073709551615u}, "int"},
        {"hr-uint64:0", {0, 0, 0, 0, 0, 0, 0x01, 0x00}, std::uint64_t{256}, "int"},
        {"hr-float:0", {0x3F, 0x8C, 0xCC, 0xCD}, 1.100000023841858, "float"},
        {"hr-float-swapped:0", {0xCC, 0xCD, 0x3F, 0x8C}, 1.100000023841858, "float"},
        {"hr-float-badc:0", {0x8C, 0x3F, 0xCD, 0xCC}, 1.100000023841858, "float"},
        {"hr-float-dcba:0", {0xCD, 0xCC, 0x8C, 0x3F}, 1.100000023841858, "float"},
        {"hr-double:0", {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, 1.5, "float"},
        {"hr-double-swapped:0", {0, 0, 0, 0, 0, 0, 0x3F, 0xF8}, 1.5, "float"},
        {"hr-float:0", {0x7F, 0x80, 0x00, 0x00}, INFINITY, "float"},
        {"hr-string:0:3", {'A', 'B', 'C', 0, 0, 0}, "ABC", "string"},
        {"hr-string-swapped:0:2", {'B', 'A', 0, 'C'}, "ABC", "string"},
        {"hr-string:0:2", {'A', ' ', 0, ' '}, std::string("A \0 ", 4), "string"},
        {"hr-string:0:1", {0xC3, 0x28}, "\xC3\x28", "string"},
        {"hr-bit:0:15", {0x80, 0x00}, true, "boolean"},
        {"hr-bit:0:0", {0x80, 0x00}, false, "boolean"},
        {"ir-bit:0:8", {0x01, 0x00}, true, "boolean"},
        {"hr:0:3", {0, 12, 0, 0, 0xFF, 0xFF}, ValueList{12, 0, 65535}, "dataset"},
        {"hr-int16:0:3", {0, 12, 0, 0, 0xFF, 0xFF}, ValueList{12, 0, -1}, "dataset"},
        {"hr:0", {0x00, 0x07, 0xAA}, std::int64_t{7}, "int"},  // extra bytes ignored
        {"coil:0:10", {0x05, 0x02},
         ValueList{true, false, true, false, false, false, false, false, false, true}, "dataset"},
        {"di:0:2", {0x02}, ValueList{false, true}, "dataset"},
        {"coil:0", {0x01}, true, "boolean"},
        {"di:4", {0xFE}, false, "boolean"},
    };
    for (const Decoding& c : cases) {
        FakeClient client;
        client.replies.push_back(data(c.reply));
        ReadOutcome out = ExecuteRead(&client, parse(c.address));
        EXPECT_FALSE(out.result.err) << c.address << ": " << out.result.err.text();
        EXPECT_EQ(out.result.value, c.want) << c.address;
        // Signed and unsigned widths share the name "int", and lists are reported as "dataset"
        // whatever their elements are.
        EXPECT_EQ(out.result.dataType, c.type) << c.address;
    }
}

// The quantity follows from the datatype when the address gives none: a double takes 4 registers
// and a string 10. In hr-bit:9:3 the last number is the bit index, so one register is still read.
TEST(ExecuteRead, SendsOneRequestWithAddressAndLength) {
    // A Call here lists the Modbus function code, the start address, the quantity and the payload,
    // which stays empty for reads.
    const std::pair<const char*, Call> cases[] = {
        {"coil:3:16", {1, 3, 16, {}}},      {"di:4", {2, 4, 1, {}}},
        {"hr-double:400", {3, 400, 4, {}}}, {"ir-string:7", {4, 7, 10, {}}},
        {"hr-bit:9:3", {3, 9, 1, {}}},
    };
    for (const auto& [address, call] : cases) {
        FakeClient client;
        // Twenty zero bytes cover the largest request in the table, 10 registers for ir-string:7,
        // and shorter reads ignore the surplus.
        client.replies.push_back(data(Bytes(20, 0)));
        ExecuteRead(&client, parse(address));
        // The count is asserted before calls[0] is indexed, and it also shows that a read is not
        // split or repeated.
        ASSERT_EQ(client.calls.size(), 1u) << address;
        EXPECT_EQ(client.calls[0], call) << address;
    }
}

// NaN never equals itself, so it cannot be checked by comparing values as the table does; the kind
// and isnan are tested instead.
TEST(ExecuteRead, NaNPatternStaysNaN) {
    FakeClient client;
    client.replies.push_back(data({0x7F, 0xC0, 0x00, 0x00}));
    ReadOutcome out = ExecuteRead(&client, parse("hr-float:0"));
    ASSERT_TRUE(out.result.value.is<double>());
    EXPECT_TRUE(std::isnan(out.result.value.get<double>()));
}

// One failing read. The reply is either a client error, too few bytes, or an empty result for rows
// whose quantity is refused beforehand.
struct Failure {
    const char* address;
    ClientResult reply;
    const char* text;
    // True for client errors and short replies, false when the requested quantity itself is out of
    // range.
    bool deviceFault;
};

// Expected sizes are two bytes per register and one byte per eight bits, rounded up: 17 inputs
// need 3 bytes, 4 string registers need 8. An empty reply to a single coil has its own text, while
// a block of 8 coils reports expected 1, got 0.
TEST(ExecuteRead, FailureTexts) {
    const Failure cases[] = {
        {"coil:5", failed("boom"), "failed to read coil(s) at 5 (qty 1): boom", true},
        {"di:5:3", failed("boom"), "failed to read discrete input(s) at 5 (qty 3): boom", true},
        {"hr-float:6", failed("boom"), "failed to read holding registers at 6 (qty 2): boom", true},
        {"ir:7", failed("boom"), "failed to read input registers at 7 (qty 1): boom", true},
        {"coil:5", data({}), "empty response for coil at 5", true},
        {"di:6", data({}), "empty response for discrete input at 6", true},
        {"hr-float:0", data({0x3F, 0x8C}), "insufficient bytes returned (expected 4, got 2)", true},
        {"hr-string:0:4", data({1, 2, 3}), "insufficient bytes returned (expected 8, got 3)", true},
        // Replies carrying fewer bits or registers than asked for.
        {"coil:0:10", data({0x05}), "insufficient bytes returned (expected 2, got 1)", true},
        {"di:0:17", data({0xFF, 0xFF}), "insufficient bytes returned (expected 3, got 2)", true},
        {"coil:0:8", data({}), "insufficient bytes returned (expected 1, got 0)", true},
        {"hr:0:3", data({0, 1, 0, 2}), "insufficient bytes returned (expected 6, got 4)", true},
        {"ir-int16:0:2", data({0, 1, 0}), "insufficient bytes returned (expected 4, got 3)", true},
        {"hr-double:0", data({0, 0, 0, 0, 0, 0}), "insufficient bytes returned (expected 8, got 6)", true},
        // Quantities the client refuses: nothing is sent.
        {"hr:0:0", {}, "failed to read holding registers at 0 (qty 0): modbus: quantity '0' must be between '1' and '125',", false},
        {"hr:0:126", {}, "failed to read holding registers at 0 (qty 126): modbus: quantity '126' must be between '1' and '125',", false},
        {"coil:0:0", {}, "failed to read coil(s) at 0 (qty 0): modbus: quantity '0' must be between '1' and '2000',", false},
        {"di:1:2001", {}, "failed to read discrete input(s) at 1 (qty 2001): modbus: quantity '2001' must be between '1' and '2000',", false},
        {"hr-string:0:0", {}, "failed to read holding registers at 0 (qty 0): modbus: quantity '0' must be between '1' and '125',", false},
    };
    for (const Failure& c : cases) {
        FakeClient client;
        client.replies.push_back(c.reply);
        ReadOutcome out = ExecuteRead(&client, parse(c.address));
        ASSERT_TRUE(out.result.err) << c.address;
        EXPECT_EQ(out.result.err.text(), c.text);
        EXPECT_EQ(out.deviceFault, c.deviceFault) << c.address;
        // A failed read leaves neither a partial value nor a type name behind, even when some
        // bytes did arrive.
        EXPECT_TRUE(out.result.value.isNull());
        EXPECT_EQ(out.result.dataType, "");
        if (!c.deviceFault) {
            EXPECT_TRUE(client.calls.empty()) << c.address;
        }
    }
}

// These records are filled in by hand because parse would not yield them; they reach the fallback
// branches for an unknown prefix and an unknown datatype.
TEST(ExecuteRead, RecordsTheGrammarNeverMakes) {
    FakeClient client;
    ParsedAddress odd{"xx", "uint16", 0, 1, 0, false};
    EXPECT_EQ(ExecuteRead(&client, odd).result.err.text(), "unknown register prefix: xx");
    odd = {"hr", "nonsense", 0, 1, 0, false};
    // A full register is queued so that a short or missing reply cannot be the cause of the error,
    // which must come from the datatype.
    client.replies.push_back(data({0, 0}));
    EXPECT_EQ(ExecuteRead(&client, odd).result.err.text(), "unsupported datatype: nonsense");
    // A missing client is reported as an error with deviceFault set, just like a failed request.
    ReadOutcome none = ExecuteRead(nullptr, parse("hr:0"));
    EXPECT_EQ(none.result.err.text(), "modbus client is not connected");
    EXPECT_TRUE(none.deviceFault);
}

}  // namespace
}  // namespace tarnel::modbus
