// Status codes as text: known codes with description, name and hex, others
// as bare hex; the table itself is sorted for the binary search.
#include <gtest/gtest.h>

#include "protocols/opcua/encoding/status_code_table.h"
#include "protocols/opcua/encoding/status_codes.h"
#include "testkit/status_names.h"

namespace tarnel::opcua {
namespace {

// Checks how a status code becomes text and that the table behind it can be searched. statusText
// joins the description, the name prefixed with "Status" and the code in hex, or gives the hex
// alone for a code it does not know. statusName returns the bare name, and the last test looks up
// the codes of statusCodeTable through it.
TEST(StatusText, KnownAndUnknownCodes) {
    // The hex is upper case without leading zeros, so 0x00A30000 reads 0xA30000.
    const struct {
        StatusCode code;
        const char* text;
    } cases[] = {
        {0x80340000,
         "The node id refers to a node that does not exist in the server address space. "
         "StatusBadNodeIdUnknown (0x80340000)"},
        {0x00000000, "The operation succeeded. StatusGood (0x0)"},
        {0x40000000, "The operation was uncertain. StatusUncertain (0x40000000)"},
        {0x80000000, "The operation failed. StatusBad (0x80000000)"},
        {0x408F0000,
         "Communication to the data source has failed. The variable value is the last value that had a good "
         "quality. StatusUncertainNoCommunicationLastUsableValue (0x408F0000)"},
        {0x00A30000,
         "The data or event field was successfully replaced in the historical database. "
         "StatusGoodEntryReplaced (0xA30000)"},
        // Underscores leave the name: GoodEdited_DependentValueChanged.
        {0x01160000,
         "It is delivered with a dominant Variable value when a dependent Variable has changed but the change has "
         "not been applied. StatusGoodEditedDependentValueChanged (0x1160000)"},
        {0x80740000, "The value supplied for the attribute is not of the same type as the attribute's value. "
                     "StatusBadTypeMismatch (0x80740000)"},
        // Not in the table: only the hex.
        {0x80340400, "0x80340400"},
        {0x00000001, "0x1"},
        {0xFFFFFFFF, "0xFFFFFFFF"},
        {0x0ABC0000, "0xABC0000"},
    };
    for (const auto& c : cases) EXPECT_EQ(statusText(c.code), c.text) << std::hex << c.code;
}

TEST(StatusName, SymbolicNames) {
    EXPECT_EQ(statusName(0x80340000), "BadNodeIdUnknown");
    EXPECT_EQ(statusName(0), "Good");
    EXPECT_EQ(statusName(0x01160000), "GoodEdited_DependentValueChanged");
    // One away from BadNodeIdUnknown, yet unknown: the full 32 bits must match, and the answer is
    // then an empty name.
    EXPECT_EQ(statusName(0x80340001), "");
}

TEST(StatusTable, SortedWithoutDuplicatesAndFindsEveryCode) {
    const auto table = statusCodeTable();
    ASSERT_GT(table.size(), 200u);
    // The strict comparison rejects equal neighbours as well as wrong order, so one pass covers
    // both.
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].code, table[i].code) << i;
    // Looking up each entry by its own code also exercises the first and last positions, where a
    // binary search easily goes wrong.
    for (const StatusCodeInfo& e : table) EXPECT_EQ(statusName(e.code), e.name);
}

}  // namespace
}  // namespace tarnel::opcua
