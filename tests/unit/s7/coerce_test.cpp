// The four value coercions as tables: what each kind of value becomes, and
// the exact text of every refusal with its %v, %q and %T forms.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "protocols/s7/coerce.h"

namespace tarnel::s7 {
namespace {

// NaN compares false with everything, so a range check written as "below low or above high" would
// let it through. The tables use it to pin down that it is refused as a number out of range.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of a table. For a refused value expect is not looked at, and error is compared as the
// complete text.
struct Case {
    Value value;
    std::int64_t expect;  // the coerced value (bits for floats)
    const char* error;    // nullptr when accepted
};

// Names the value in failure messages, since a table loop would otherwise not tell which row
// failed. Nil, lists, maps and unsigned integers fall through to "other".
std::string describe(const Value& v) {
    if (auto s = v.getIf<std::string>()) return "text \"" + *s + "\"";
    if (auto d = v.getIf<double>()) return "number " + std::to_string(*d);
    if (auto i = v.getIf<std::int64_t>()) return "int " + std::to_string(*i);
    if (auto b = v.getIf<bool>()) return *b ? "true" : "false";
    return "other";
}

// Numbers must be exactly 1 or 0, with -0.0 equal to 0; nothing is rounded, so 0.5 is refused.
// Text is trimmed and its case ignored before matching, but the error quotes it as it came in. An
// unsigned 64-bit 1 is refused by its type, even though a signed 1 is accepted.
TEST(CoerceBool, Table) {
    const Case cases[] = {
        {Value{true}, 1, nullptr},
        {Value{false}, 0, nullptr},
        {Value{1.0}, 1, nullptr},
        {Value{0.0}, 0, nullptr},
        {Value{-0.0}, 0, nullptr},
        {Value{std::int64_t{1}}, 1, nullptr},
        {Value{std::int64_t{0}}, 0, nullptr},
        {Value{"0"}, 0, nullptr},
        {Value{"1"}, 1, nullptr},
        {Value{" FALSE "}, 0, nullptr},
        {Value{"True"}, 1, nullptr},
        {Value{"\ttrue\n"}, 1, nullptr},
        {Value{2.0}, 0, "invalid boolean numeric value: 2 (expected 1 or 0)"},
        {Value{0.5}, 0, "invalid boolean numeric value: 0.5 (expected 1 or 0)"},
        {Value{1e6}, 0, "invalid boolean numeric value: 1e+06 (expected 1 or 0)"},
        {Value{kNaN}, 0, "invalid boolean numeric value: NaN (expected 1 or 0)"},
        {Value{std::int64_t{-3}}, 0, "invalid boolean integer value: -3 (expected 1 or 0)"},
        {Value{"yes"}, 0, "cannot parse \"yes\" as boolean"},
        {Value{" on\n"}, 0, "cannot parse \" on\\n\" as boolean"},  // quoted as received
        {Value{}, 0, "value must be a boolean (got <nil>)"},
        {Value{ValueList{}}, 0, "value must be a boolean (got []interface {})"},
        {Value{ValueMap{}}, 0, "value must be a boolean (got map[string]interface {})"},
        {Value{std::uint64_t{1}}, 0, "value must be a boolean (got uint64)"},
    };
    for (const Case& c : cases) {
        bool out = false;
        Error err = coerceBool(c.value, out);
        if (c.error) {
            EXPECT_EQ(err.text(), c.error) << describe(c.value);
        } else {
            // An unexpected error stops the test here, so the result below is compared only when
            // the coercion reported success.
            ASSERT_FALSE(err) << describe(c.value) << ": " << err.text();
            EXPECT_EQ(out, c.expect == 1) << describe(c.value);
        }
    }
}

// The range is checked before the fraction is cut off. So 254.9 becomes 254, while -0.5 is refused
// although cutting it would give 0. Text is read as a plain decimal integer: "0x10" and "1.5" are
// syntax errors, while "256" parses and then gets the same range error as the number. In a syntax
// error the first quote is the text as received and the second the trimmed text, as " 1.5" shows.
TEST(CoerceByte, Table) {
    const Case cases[] = {
        {Value{255.0}, 0xFF, nullptr},
        {Value{0.0}, 0, nullptr},
        {Value{3.99}, 3, nullptr},
        {Value{254.9}, 254, nullptr},
        {Value{std::int64_t{200}}, 200, nullptr},
        {Value{" 12 "}, 12, nullptr},
        {Value{"+7"}, 7, nullptr},
        {Value{256.0}, 0, "byte value out of range 0-255: 256"},
        {Value{-1.0}, 0, "byte value out of range 0-255: -1"},
        {Value{-0.5}, 0, "byte value out of range 0-255: -0.5"},
        {Value{kNaN}, 0, "byte value out of range 0-255: NaN"},
        {Value{std::int64_t{300}}, 0, "byte value out of range 0-255: 300"},
        {Value{"256"}, 0, "byte value out of range 0-255: 256"},
        {Value{"-1"}, 0, "byte value out of range 0-255: -1"},
        {Value{"0x10"}, 0, "cannot parse \"0x10\" as byte: parsing \"0x10\": invalid syntax"},
        {Value{" 1.5"}, 0, "cannot parse \" 1.5\" as byte: parsing \"1.5\": invalid syntax"},
        {Value{true}, 0, "value must be a byte number (got bool)"},
        {Value{}, 0, "value must be a byte number (got <nil>)"},
    };
    for (const Case& c : cases) {
        std::uint8_t out = 0;
        Error err = coerceByte(c.value, out);
        if (c.error) {
            EXPECT_EQ(err.text(), c.error) << describe(c.value);
        } else {
            ASSERT_FALSE(err) << describe(c.value) << ": " << err.text();
            EXPECT_EQ(out, c.expect) << describe(c.value);
        }
    }
}

// Signed and unsigned readings of a word are both accepted, so the range runs from -32768 to 65535
// and two inputs can share one pattern: 32768 and -32768 both give 0x8000, -1 and 65535 both give
// 0xFFFF. A fraction is cut toward zero, so -2.7 becomes -2, which is 0xFFFE.
TEST(CoerceInt16, Table) {
    const Case cases[] = {
        {Value{32768.0}, 0x8000, nullptr},
        {Value{-1.0}, 0xFFFF, nullptr},
        {Value{65535.0}, 0xFFFF, nullptr},
        {Value{-32768.0}, 0x8000, nullptr},
        {Value{-2.7}, 0xFFFE, nullptr},  // toward zero
        {Value{100.9}, 100, nullptr},
        {Value{std::int64_t{65535}}, 0xFFFF, nullptr},
        {Value{std::int64_t{-32768}}, 0x8000, nullptr},
        {Value{" 1234 "}, 1234, nullptr},
        {Value{"65535"}, 0xFFFF, nullptr},
        {Value{"-32768"}, 0x8000, nullptr},
        {Value{65536.0}, 0, "word value out of 16-bit range: 65536"},
        {Value{-32769.0}, 0, "word value out of 16-bit range: -32769"},
        {Value{1e6}, 0, "word value out of 16-bit range: 1e+06"},
        {Value{kNaN}, 0, "word value out of 16-bit range: NaN"},
        {Value{std::int64_t{70000}}, 0, "word value out of 16-bit range: 70000"},
        {Value{"65536"}, 0, "word value out of 16-bit range: 65536"},
        {Value{"12a"}, 0, "cannot parse \"12a\" as word: parsing \"12a\": invalid syntax"},
        {Value{false}, 0, "value must be an integer number (got bool)"},
        {Value{}, 0, "value must be an integer number (got <nil>)"},
    };
    for (const Case& c : cases) {
        std::int16_t out = 0;
        Error err = coerceInt16(c.value, out);
        if (c.error) {
            EXPECT_EQ(err.text(), c.error) << describe(c.value);
        } else {
            ASSERT_FALSE(err) << describe(c.value) << ": " << err.text();
            // The result is signed while the table holds bit patterns. Without the cast, -1 would
            // be compared with 65535 and fail although the bits agree.
            EXPECT_EQ(static_cast<std::uint16_t>(out), c.expect) << describe(c.value);
        }
    }
}

// Numbers and text differ on overflow: the number 1e39 becomes infinity, whereas the text "1e39"
// is an error. Written infinity is accepted in either sign, and hexadecimal floats parse, 0x1p-2
// being 0.25. The integer 16777217 is 2^24 + 1, which a 32-bit float cannot hold, so it lands on
// 2^24, or 0x4B800000.
TEST(CoerceFloat32, Table) {
    const Case cases[] = {
        {Value{3.14}, 0x4048F5C3, nullptr},
        {Value{"1.5"}, 0x3FC00000, nullptr},
        {Value{" -2 "}, static_cast<std::int64_t>(0xC0000000), nullptr},
        {Value{1e39}, 0x7F800000, nullptr},  // no range check on numbers
        {Value{-1e39}, static_cast<std::int64_t>(0xFF800000), nullptr},
        {Value{3.4028235e38}, 0x7F7FFFFF, nullptr},                // just past the largest float, rounds to it
        {Value{3.4028235677973366e38}, 0x7F800000, nullptr},       // half-way past it, rounds to infinity
        {Value{std::int64_t{16777217}}, 0x4B800000, nullptr},   // nearest float
        {Value{"0x1p-2"}, 0x3E800000, nullptr},
        {Value{"Inf"}, 0x7F800000, nullptr},
        {Value{"-INFINITY"}, static_cast<std::int64_t>(0xFF800000), nullptr},
        {Value{"1e-50"}, 0, nullptr},  // too small rounds to zero
        {Value{"1e39"}, 0, "cannot parse \"1e39\" as float: parsing \"1e39\": value out of range"},
        {Value{"abc"}, 0, "cannot parse \"abc\" as float: parsing \"abc\": invalid syntax"},
        {Value{"1.5x"}, 0, "cannot parse \"1.5x\" as float: parsing \"1.5x\": invalid syntax"},
        {Value{"nan(1)"}, 0, "cannot parse \"nan(1)\" as float: parsing \"nan(1)\": invalid syntax"},
        {Value{""}, 0, "cannot parse \"\" as float: parsing \"\": invalid syntax"},
        {Value{true}, 0, "value must be a floating point number (got bool)"},
        {Value{}, 0, "value must be a floating point number (got <nil>)"},
    };
    for (const Case& c : cases) {
        float out = 0;
        Error err = coerceFloat32(c.value, out);
        if (c.error) {
            EXPECT_EQ(err.text(), c.error) << describe(c.value);
        } else {
            ASSERT_FALSE(err) << describe(c.value) << ": " << err.text();
            // Comparing bits rather than values makes the check exact, down to the sign of zero,
            // and these are the bits a controller would be sent.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(out), static_cast<std::uint32_t>(c.expect)) << describe(c.value);
        }
    }
    // NaN has many bit patterns and is unequal to itself, so it cannot be a table row and is
    // tested by kind. The spaces around it show that the text is trimmed first.
    float nan = 0;
    ASSERT_FALSE(coerceFloat32(Value{" nan "}, nan));
    EXPECT_TRUE(std::isnan(nan));
}

}  // namespace
}  // namespace tarnel::s7
