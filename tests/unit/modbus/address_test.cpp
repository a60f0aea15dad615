// The address grammar as a table of cases.
#include <gtest/gtest.h>

#include <set>

#include "protocols/modbus/address.h"

namespace tarnel::modbus {
namespace {

// One accepted input with the complete record it must produce, so a wrong value in a field that is
// not the case's main point fails too.
struct Ok {
    const char* input;
    ParsedAddress want;
};

// Shortens the table rows: the defaults suit a plain value, with bit 0 and no block read.
ParsedAddress pa(const char* prefix, const char* type, std::uint16_t address, std::uint16_t length,
                 std::uint8_t bit = 0, bool block = false) {
    return ParsedAddress{prefix, type, address, length, bit, block};
}

TEST(ParseAddress, AcceptsTable) {
    // Keywords are trimmed, lower-cased and mapped to one prefix and type, so " HR-Float : 400 "
    // is a two-register float32. The third part depends on the type: a count for blocks and
    // strings, a bit index for bit types, and ignored for wider numbers, so "hr-int32:10:5" keeps
    // length 2. Strings default to 10 registers, and their length wraps at 16 bits: 65537 - 65536
    // = 1. Blanks include the Unicode ones U+00A0 and U+3000.
    const Ok cases[] = {
        {"hr:100", pa("hr", "uint16", 100, 1)},
        {" HR-Float : 400 ", pa("hr", "float32", 400, 2)},
        {"coil:7", pa("coil", "boolean", 7, 1)},
        {"coil:7:16", pa("coil", "block", 7, 16, 0, true)},
        {"coils:1", pa("coil", "boolean", 1, 1)},
        {"di:7:16", pa("discrete", "block", 7, 16, 0, true)},
        {"discrete-inputs:3", pa("discrete", "boolean", 3, 1)},
        {"hr:5:4", pa("hr", "block", 5, 4, 0, true)},
        {"holding:5:4", pa("hr", "block", 5, 4, 0, true)},
        {"ir-uint16:5:4", pa("ir", "block", 5, 4, 0, true)},
        {"input-register:2", pa("ir", "uint16", 2, 1)},
        {"hr-int16:5:4", pa("hr", "block-int16", 5, 4, 0, true)},
        {"ir-int16:5", pa("ir", "int16", 5, 1)},
        {"hr-int32:10:5", pa("hr", "int32", 10, 2)},
        {"ir-int32-cdab:1", pa("ir", "int32-swapped", 1, 2)},
        {"hr-uint32-swapped:1", pa("hr", "uint32-swapped", 1, 2)},
        {"holding-register-float:9", pa("hr", "float32", 9, 2)},
        {"input-register-float:9", pa("ir", "float32", 9, 2)},
        {"hr-float-abcd:0", pa("hr", "float32", 0, 2)},
        {"ir-float-cdab:0", pa("ir", "float-swapped", 0, 2)},
        {"hr-float-badc:0", pa("hr", "float-badc", 0, 2)},
        {"hr-float-dcba:0", pa("hr", "float-dcba", 0, 2)},
        {"hr-float64:0", pa("hr", "double", 0, 4)},
        {"ir-float64-swapped:0", pa("ir", "double-swapped", 0, 4)},
        {"hr-int64:0", pa("hr", "int64", 0, 4)},
        {"ir-uint64:0:9", pa("ir", "uint64", 0, 4)},
        {"hr-string:0", pa("hr", "string", 0, 10)},
        {"hr-string:0:4", pa("hr", "string", 0, 4)},
        {"hr-string:0:0", pa("hr", "string", 0, 0)},
        {"hr-string:0:65537", pa("hr", "string", 0, 1)},
        {"ir-string-swapped:3:2", pa("ir", "string-swapped", 3, 2)},
        {"hr-bit:3", pa("hr", "bit", 3, 1, 0)},
        {"hr-bit:3:15", pa("hr", "bit", 3, 1, 15)},
        {"ir-bit:3:7", pa("ir", "bit", 3, 1, 7)},
        {"hr:65535", pa("hr", "uint16", 65535, 1)},
        {"hr:+7", pa("hr", "uint16", 7, 1)},
        {"hr:-0", pa("hr", "uint16", 0, 1)},
        {"hr:007", pa("hr", "uint16", 7, 1)},
        {"\t hr \n:\u00a012\u3000", pa("hr", "uint16", 12, 1)},
        {"coil:0: +3 ", pa("coil", "block", 0, 3, 0, true)},
    };
    for (const Ok& c : cases) {
        ParsedAddress got;
        Error err = ParseAddress(c.input, got);
        EXPECT_FALSE(err) << c.input << ": " << err.text();
        // BitIndex is an 8-bit type that a stream would print as a character, hence the cast to
        // int.
        EXPECT_EQ(got, c.want) << c.input << " gave " << got.Prefix << "/" << got.DataType << "/" << got.Address
                               << "/" << got.Length << "/" << int(got.BitIndex) << "/" << got.IsBlockRead;
    }
}

TEST(ParseAddress, RefusesTable) {
    // The cases with several faults fix the order of checks: number of parts, address, length or
    // bit, keyword, then bit range. So "foo:abc:x" complains about the address, "foo:1:x" about
    // the parameter and "foo:1" about the prefix. Messages quote numbers as typed, blanks
    // included, but the prefix trimmed and in lower case.
    const std::pair<std::string, std::string> cases[] = {
        {"hr:1:2:3", R"(invalid Modbus address format "hr:1:2:3" (expected type:address or type:address:length/bit))"},
        {"hr", R"(invalid Modbus address format "hr" (expected type:address or type:address:length/bit))"},
        {"", R"(invalid Modbus address format "" (expected type:address or type:address:length/bit))"},
        {"a\"b\n", R"(invalid Modbus address format "a\"b\n" (expected type:address or type:address:length/bit))"},
        {"hr:65536", R"(invalid Modbus register/coil address "65536": must be 0-65535)"},
        {"hr:-1", R"(invalid Modbus register/coil address "-1": must be 0-65535)"},
        {"hr:0x10", R"(invalid Modbus register/coil address "0x10": must be 0-65535)"},
        {"hr:", R"(invalid Modbus register/coil address "": must be 0-65535)"},
        {"hr: 1_0 ", R"(invalid Modbus register/coil address " 1_0 ": must be 0-65535)"},
        {"hr:99999999999999999999", R"(invalid Modbus register/coil address "99999999999999999999": must be 0-65535)"},
        {"foo:abc", R"(invalid Modbus register/coil address "abc": must be 0-65535)"},
        {"hr-int32:10:x", R"(invalid Modbus length/bit parameter "x")"},
        {"hr-bit:3:-1", R"(invalid Modbus length/bit parameter "-1")"},
        {"hr:1:", R"(invalid Modbus length/bit parameter "")"},
        {"foo:abc:x", R"(invalid Modbus register/coil address "abc": must be 0-65535)"},
        {"foo:1:x", R"(invalid Modbus length/bit parameter "x")"},
        {"foo:1", R"(unsupported Modbus register type prefix "foo")"},
        {" FOO :1", R"(unsupported Modbus register type prefix "foo")"},
        {"HR-STRING-CDAB:1", R"(unsupported Modbus register type prefix "hr-string-cdab")"},
        {"hr-bit:3:16", "invalid bit index 16 for hr-bit (must be 0-15)"},
        {"ir-bit:3:70000", "invalid bit index 70000 for ir-bit (must be 0-15)"},
    };
    for (const auto& [input, text] : cases) {
        // Starts from values that no parse would produce, so a partly written record shows up in
        // the last check.
        ParsedAddress got = pa("x", "y", 9, 9);
        Error err = ParseAddress(input, got);
        ASSERT_TRUE(err) << input;
        EXPECT_EQ(err.text(), text) << input;
        EXPECT_EQ(got, pa("x", "y", 9, 9)) << "the record is untouched on failure";
    }
}

TEST(ParseAddress, KnowsSixtyTwoDistinctKeywords) {
    // The count is fixed on purpose: adding or removing a keyword means updating 62 here. The set
    // shows that none is listed twice.
    auto all = keywords();
    std::set<std::string_view> distinct(all.begin(), all.end());
    EXPECT_EQ(all.size(), 62u);
    EXPECT_EQ(distinct.size(), 62u);
    for (std::string_view k : all) {
        ParsedAddress got;
        // Each listed keyword must parse with a plain address, so the list cannot name one that
        // the parser does not know.
        EXPECT_FALSE(ParseAddress(std::string(k) + ":1", got)) << k;
        // Checked in one direction only, because other keywords such as "input-register" give the
        // prefix "ir" as well.
        if (k.starts_with("ir")) {
            EXPECT_EQ(got.Prefix, "ir") << k;
        }
    }
}

}  // namespace
}  // namespace tarnel::modbus

namespace tarnel::modbus {
namespace {

// The plain form "keyword:address" has a path of its own: for every keyword
// and a range of addresses it reads exactly as the same text with blanks
// around its parts, which only the general path takes.
TEST(ModbusAddress, ThePlainFormReadsAsTheGeneralPathReadsIt) {
    for (std::string_view k : keywords()) {
        // The numbers probe the edges of a short path for digits: leading zeros, the last valid
        // address, the first invalid one, five and six digits too large, a stray letter and
        // nothing at all. Without a range check, 65536 would wrap to 0 and 123456 to 57920.
        for (const char* n : {"0", "7", "007", "65535", "65536", "99999", "123456", "4x", ""}) {
            std::string plain(k), spaced(" ");
            // For the keyword "hr" and "7" this gives "hr:7" and " hr : 7 ".
            plain.append(":").append(n);
            spaced.append(k).append(" : ").append(n).append(" ");
            ParsedAddress a, b;
            const Error ea = ParseAddress(plain, a);
            const Error eb = ParseAddress(spaced, b);
            // Only success or failure is compared, not the text: an address error quotes the
            // number as typed, so the blanks make the two messages differ.
            EXPECT_EQ(bool(ea), bool(eb)) << plain;
            // Valid after failures too: a failed parse leaves its record untouched, so both still
            // hold their initial values.
            EXPECT_EQ(a, b) << plain;
        }
    }
}

}  // namespace
}  // namespace tarnel::modbus
