// The integer and blank rules every grammar uses: the whole int64 range, no
// wrap past it, and blanks trimmed only at the ends.
#include "util/text_rules.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarnel::text {
namespace {

TEST(TextRules, ParseIntTakesTheWholeRangeAndNothingElse) {
    const struct {
        const char* in;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"0", 0},
        {"-0", 0},
        {"+7", 7},
        {"007", 7},
        {"123456789012345678", 123456789012345678},
        {"-123456789012345678", -123456789012345678},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1x", std::nullopt},
        {" 1", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInt(c.in), c.want) << c.in;
}

TEST(TextRules, TrimSpaceTakesBlanksOffBothEndsOnly) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"hr", "hr"},
        {" hr\t", "hr"},
        {"h r", "h r"},
        {"\xC2\xA0hr\xE2\x80\x83", "hr"},  // no-break space, em space
        {"\xC3\xA9", "\xC3\xA9"},          // a letter beyond ASCII stays
        {"  ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnel::text
