// The data-block address grammar of reads and writes, and the range checks.
#include <gtest/gtest.h>

#include "protocols/s7/address.h"

namespace tarnel::s7 {
namespace {

// The tests compare whole messages, so a change of wording in the parser shows up as a failure
// here.
constexpr const char* kLayoutText = "invalid S7 address layout (must contain at least one dot, e.g. DB1.DBD4)";
constexpr const char* kOnlyDb = "only S7 Data Block (DB) addresses are currently supported";
constexpr const char* kMissingBit = "S7 boolean address must specify a bit offset (e.g. DB1.DBX0.2)";

// What a text must parse to. bit means something only for DBX and is expected to be 0 for the
// other layouts.
struct Good {
    const char* text;
    std::int64_t db;
    Layout layout;
    std::int64_t offset;
    int bit;
};

TEST(ReadAddress, Accepted) {
    const Good cases[] = {
        {"DB1.DBD4", 1, Layout::DBD, 4, 0},
        {"DB10.DBW2", 10, Layout::DBW, 2, 0},
        {"DB2.DBB7", 2, Layout::DBB, 7, 0},
        {"DB1.DBX0.3", 1, Layout::DBX, 0, 3},
        {"db1.dbx0.3", 1, Layout::DBX, 0, 3},  // letters in any case
        {"Db1.dBx5.7", 1, Layout::DBX, 5, 7},
        {"DB1.DBD4.9", 1, Layout::DBD, 4, 0},  // parts beyond those used are ignored
        {"DB1.DBB0.x.y", 1, Layout::DBB, 0, 0},
        {"DB+3.DBW+6", 3, Layout::DBW, 6, 0},
        {"DB1.DBX2.+7", 1, Layout::DBX, 2, 7},
        {"DB65535.DBB2097151", 65535, Layout::DBB, 2097151, 0},
    };
    for (const Good& c : cases) {
        // A fresh address for each row, so no field can be left over from the row before.
        ParsedAddress a;
        Error err = ParseReadAddress(c.text, a);
        ASSERT_FALSE(err) << c.text << ": " << err.text();
        EXPECT_EQ(a.db, c.db) << c.text;
        EXPECT_EQ(a.layout, c.layout) << c.text;
        EXPECT_EQ(a.offset, c.offset) << c.text;
        EXPECT_EQ(a.bit, c.bit) << c.text;
        // Parsing and range checking are separate steps, and accepted rows must pass both. The
        // last row sits on both upper limits, DB 65535 and offset 2097151.
        EXPECT_FALSE(CheckAddressRange(a)) << c.text;
    }
}

struct Bad {
    const char* text;
    const char* error;
};

TEST(ReadAddress, Refused) {
    // The rows also fix which check comes first: the dot, the DB prefix, the DB number, the
    // layout, the offset and then the bit. So "M0.0" is refused for its area, and "DB1.DBXa.1" for
    // its offset although its bit is valid. That offset is quoted in upper case, while a bad bit
    // keeps the case it was typed in.
    const Bad cases[] = {
        {"DB1", kLayoutText},
        {"", kLayoutText},
        {"DB.DBB0", "invalid DB number: parsing \"\": invalid syntax"},
        {"DBX.DBB0", "invalid DB number: parsing \"X\": invalid syntax"},
        {"DB99999999999999999999.DBB0", "invalid DB number: parsing \"99999999999999999999\": value out of range"},
        {"M0.0", kOnlyDb},
        {"I0.1", kOnlyDb},
        {"D.DBB0", kOnlyDb},
        {" DB1.DBB2", kOnlyDb},  // nothing is trimmed
        {"DB1.X0", "unsupported S7 data layout type"},
        {"DB1.DB", "unsupported S7 data layout type"},
        {"DB1.DBQ0", "unsupported S7 data layout type"},
        {"DB1.DBB 2", "invalid offset: parsing \" 2\": invalid syntax"},
        {"DB1.DBW", "invalid offset: parsing \"\": invalid syntax"},
        {"DB1.DBXa.1", "invalid offset: parsing \"A\": invalid syntax"},  // before the bit is looked at
        {"DB1.DBX0", kMissingBit},
        {"DB1.DBX0.8", "invalid bit offset: 8"},
        {"DB1.DBX0.-1", "invalid bit offset: -1"},
        {"DB1.DBX0.a", "invalid bit offset: parsing \"a\": invalid syntax"},
        {"DB1.DBX0.", "invalid bit offset: parsing \"\": invalid syntax"},
    };
    for (const Bad& c : cases) {
        ParsedAddress a;
        EXPECT_EQ(ParseReadAddress(c.text, a).text(), c.error) << c.text;
    }
}

// Writes differ from reads in two ways: an unknown layout is quoted in the error, in upper case,
// and a bad bit passes the parser and is refused by CheckWriteBit. A caller that skips the second
// call would miss a bad bit.
TEST(WriteAddress, NamesUnknownLayoutsAndChecksTheBitItself) {
    const Bad cases[] = {
        {"DB1.DBQ0", "unsupported S7 register write type: DBQ0"},
        {"db1.dbq0", "unsupported S7 register write type: DBQ0"},
        {"DB1.X0", "unsupported S7 register write type: X0"},
        {"DB1", kLayoutText},
        {"M0.0", kOnlyDb},
        {"DB1.DBW", "invalid offset: parsing \"\": invalid syntax"},
    };
    for (const Bad& c : cases) {
        ParsedAddress a;
        EXPECT_EQ(ParseWriteAddress(c.text, a).text(), c.error) << c.text;
    }

    // The same texts fail at once in ParseReadAddress. Here the parse succeeds, and since the
    // later message quotes "a", the parsed address has to carry the bit as it was written.
    const Bad bits[] = {
        {"DB1.DBX0", kMissingBit},
        {"DB1.DBX0.8", "invalid bit offset: 8 (must be 0-7)"},
        {"DB1.DBX0.-1", "invalid bit offset: -1 (must be 0-7)"},
        {"DB1.DBX0.a", "invalid bit offset: a (must be 0-7)"},
    };
    for (const Bad& c : bits) {
        ParsedAddress a;
        ASSERT_FALSE(ParseWriteAddress(c.text, a)) << c.text;
        EXPECT_EQ(CheckWriteBit(a).text(), c.error) << c.text;
    }
    ParsedAddress a;
    ASSERT_FALSE(ParseWriteAddress("DB1.DBX3.6", a));
    ASSERT_FALSE(CheckWriteBit(a));
    EXPECT_EQ(a.offset, 3);
    EXPECT_EQ(a.bit, 6);
}

TEST(AddressRange, WhatTheWireCannotCarryIsRefused) {
    // These parse without error because numbers are held as signed 64-bit values, so -1 and
    // 9999999999 reach the range check intact. The top offset is 2^21 - 1: with bit 7 it makes the
    // bit address 2097151 * 8 + 7 = 16777215, the largest that fits in 24 bits.
    const Bad cases[] = {
        {"DB0.DBB0", "DB number out of range 1-65535: 0"},
        {"DB-1.DBB0", "DB number out of range 1-65535: -1"},
        {"DB65536.DBW0", "DB number out of range 1-65535: 65536"},
        {"DB1.DBB-1", "offset out of range 0-2097151: -1"},
        {"DB1.DBD2097152", "offset out of range 0-2097151: 2097152"},
        {"DB1.DBX9999999999.0", "offset out of range 0-2097151: 9999999999"},
    };
    for (const Bad& c : cases) {
        ParsedAddress a;
        ASSERT_FALSE(ParseReadAddress(c.text, a)) << c.text;
        EXPECT_EQ(CheckAddressRange(a).text(), c.error) << c.text;
    }
}

// Sizes are in bytes, so DBD4 covers bytes 4 to 7. A DBX counts as one byte although it names a
// single bit.
TEST(Layout, Sizes) {
    EXPECT_EQ(layoutSize(Layout::DBD), 4u);
    EXPECT_EQ(layoutSize(Layout::DBW), 2u);
    EXPECT_EQ(layoutSize(Layout::DBB), 1u);
    EXPECT_EQ(layoutSize(Layout::DBX), 1u);
}

}  // namespace
}  // namespace tarnel::s7
