/*
 * Checks the two-way mapping between Sparkplug data type names and their numeric codes. Each table
 * row is looked up by name, then by code, and its name is searched for in the text that lists the
 * names. The later tests cover letter case and input that has no match.
 */
#include "edge/config/sparkplug_types.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::edge {
namespace {

TEST(SparkplugTypes, EveryNameHasItsCode) {
    const std::pair<const char*, std::uint32_t> table[] = {
        {"Int8", 1},   {"Int16", 2},    {"Int32", 3},    {"Int64", 4},     {"UInt8", 5},     {"UInt16", 6},
        {"UInt32", 7}, {"UInt64", 8},   {"Float", 9},    {"Double", 10},   {"Boolean", 11},  {"String", 12},
        {"DateTime", 13}, {"Text", 14}, {"UUID", 15},    {"DataSet", 16},
    };
    for (const auto& [name, code] : table) {
        EXPECT_EQ(sparkplugTypeCode(name), code) << name;
        EXPECT_EQ(sparkplugTypeName(code), name);
        EXPECT_NE(std::string(sparkplugTypeNames()).find(name), std::string::npos) << name;
    }
}

TEST(SparkplugTypes, NamesMatchWithoutRegardToCase) {
    EXPECT_EQ(sparkplugTypeCode("float"), 9u);
    EXPECT_EQ(sparkplugTypeCode("UINT64"), 8u);
    EXPECT_EQ(sparkplugTypeCode("dataSet"), 16u);
    EXPECT_EQ(sparkplugTypeCode("uuid"), 15u);
}

// Near misses must not match: a space on either side of "Int8" or one more digit, as in "Int88",
// is unknown. Codes 0 and 17 lie just outside the range 1 to 16.
TEST(SparkplugTypes, OtherNamesAndCodesAreUnknown) {
    for (const char* name : {"", "Unknown", "Int", "Float32", "Bytes", "File", "Template", "PropertySet", "Int8 ",
                             " Int8", "Int88"})
        EXPECT_FALSE(sparkplugTypeCode(name).has_value()) << "'" << name << "'";
    EXPECT_TRUE(sparkplugTypeName(0).empty());
    EXPECT_TRUE(sparkplugTypeName(17).empty());
    EXPECT_TRUE(sparkplugTypeName(0xffffffffu).empty());
}

}  // namespace
}  // namespace tarnel::edge
