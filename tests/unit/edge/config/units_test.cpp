/*
 * Checks the parsers that turn duration text into nanoseconds and size text into bytes. Both
 * return an empty optional on refusal and leave the reason in the string passed to them. Each has
 * a table of accepted texts with exact values and one of refused texts with a part of the reason.
 */
#include "edge/config/units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarnel::edge {
namespace {

using namespace std::chrono_literals;

// Literals from hours down to nanoseconds convert to this type without loss, so counts can be
// compared exactly.
struct DurationCase {
    const char* text;
    std::chrono::nanoseconds expected;
};

TEST(ParseDuration, AcceptsGoLikeForms) {
    // Parts add up: "1m30s" is 60 s + 30 s. Digits may be absent on one side of the point, but not
    // on both. The bytes C2 B5 are the UTF-8 micro sign.
    const DurationCase cases[] = {
        {"1s", 1s},
        {"250ms", 250ms},
        {"1m30s", 90s},
        {"1.5s", 1500ms},
        {".5s", 500ms},
        {"2.s", 2s},
        {"10ns", 10ns},
        {"7us", 7us},
        {"7\xC2\xB5s", 7us},
        {"1h", 1h},
        {"24h", 24h},
        {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
        {"0s", 0s},
        {"-1.5m", -90s},
        {"+3s", 3s},
        {"0.000000001s", 1ns},
        {"1.0000000019s", 1s + 1ns},  // digits below one nanosecond are dropped
        {"0.1h", 6min},
        {"2562047h", 2562047h},  // close to the largest nanosecond count
    };
    for (const DurationCase& c : cases) {
        std::string error;
        const auto d = parseDuration(c.text, error);
        ASSERT_TRUE(d.has_value()) << c.text << ": " << error;
        EXPECT_EQ(d->count(), c.expected.count()) << c.text;
    }
}

TEST(ParseDuration, RefusesOtherText) {
    // The sum has a limit as well as each part: 64-bit nanoseconds end near 2562047 h 47 min, so
    // 2562047h fits and 48m more does not.
    const std::pair<const char*, const char*> cases[] = {
        {"", "empty"},
        {"30", "a unit is missing"},
        {"0", "a unit is missing"},
        {"1s30", "a unit is missing"},
        {"s", "a number is missing"},
        {".s", "a number is missing"},
        {"-", "empty"},
        {"1d", "unknown unit \"d\""},
        {"1 s", "unknown unit \" s\""},
        {"1S", "unknown unit \"S\""},
        {"1.5.5s", "a unit is missing"},
        {"3000000h", "too large"},
        {"99999999999999999999s", "too large"},
        {"2562047h48m", "too large"},
    };
    for (const auto& [text, reason] : cases) {
        std::string error;
        EXPECT_FALSE(parseDuration(text, error).has_value()) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << " -> " << error;
        // With position 0, rfind can match only at the start, which makes the next line a
        // starts-with test.
        const std::string quoted = std::string(1, '"').append(text).append(1, '"');
        EXPECT_EQ(error.rfind(quoted, 0), 0u) << error;  // the text comes first, quoted
    }
}

TEST(ParseSize, AcceptsUnitsOfBothKinds) {
    // Units with an i are powers of 1024, those without are powers of 1000: 16MiB is 16777216, 3MB
    // is 3000000.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"0", 0},
        {"1234", 1234},
        {"7B", 7},
        {"16MiB", 16ull << 20},
        {"512KiB", 512ull << 10},
        {"1GiB", 1ull << 30},
        {"4GiB", 4ull << 30},
        {"2TiB", 2ull << 40},
        {"3KB", 3000},
        {"3MB", 3000000},
        {"3GB", 3000000000ull},
        {"0MiB", 0},
        {"18446744073709551615", 18446744073709551615ull},
    };
    for (const auto& [text, bytes] : cases) {
        std::string error;
        const auto size = parseSize(text, error);
        ASSERT_TRUE(size.has_value()) << text << ": " << error;
        EXPECT_EQ(*size, bytes) << text;
    }
}

TEST(ParseSize, RefusesOtherText) {
    // In the last case the digits fit 64 bits but the product does not: 2^34 * 2^30 = 2^64.
    const std::pair<const char*, const char*> cases[] = {
        {"", "empty"},
        {"MiB", "a whole number is missing"},
        {"-1", "a whole number is missing"},
        {"1.5MiB", "a whole number is needed"},
        {"16mib", "unknown unit \"mib\""},
        {"16 MiB", "unknown unit \" MiB\""},
        {"16Mi", "unknown unit \"Mi\""},
        {"16MiB2", "text after the unit"},
        {"18446744073709551616", "too large"},
        {"17179869184GiB", "too large"},
    };
    for (const auto& [text, reason] : cases) {
        std::string error;
        EXPECT_FALSE(parseSize(text, error).has_value()) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << " -> " << error;
    }
}

}  // namespace
}  // namespace tarnel::edge
