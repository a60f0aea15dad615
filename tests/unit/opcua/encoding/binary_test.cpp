// The primitive layer: byte order, string lengths, and a Reader that stops
// at the end of its data with a clear error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hex.h"
#include "protocols/opcua/encoding/binary.h"

namespace tarnel::opcua {
namespace {

using testing::hex;
using testing::hexText;

// Multi-byte numbers go out lowest byte first, so 0x1234 is written as 34 12. A string is a 4-byte
// length followed by its bytes; length 0 is an empty string and length -1, four FF bytes, is a
// null one.
TEST(Writer, LittleEndianLayouts) {
    struct Case {
        const char* what;
        // The lambdas in the table capture nothing, which is what lets them convert to a plain
        // function pointer.
        void (*write)(Writer&);
        const char* bytes;
    };
    // The negative and floating-point rows fix the bit patterns too: -5 is FB FF FF FF in two's
    // complement, and 1.0f is 0x3F800000, written as 00 00 80 3F.
    const Case cases[] = {
        {"u8", [](Writer& w) { w.u8(0xAB); }, "AB"},
        {"u16", [](Writer& w) { w.u16(0x1234); }, "34 12"},
        {"u32", [](Writer& w) { w.u32(0x01020304); }, "04 03 02 01"},
        {"u64", [](Writer& w) { w.u64(0x0102030405060708); }, "08 07 06 05 04 03 02 01"},
        {"i8", [](Writer& w) { w.i8(-2); }, "FE"},
        {"i16", [](Writer& w) { w.i16(-2); }, "FE FF"},
        {"i32", [](Writer& w) { w.i32(-5); }, "FB FF FF FF"},
        {"i64", [](Writer& w) { w.i64(std::numeric_limits<std::int64_t>::min()); }, "00 00 00 00 00 00 00 80"},
        {"f32", [](Writer& w) { w.f32(1.0f); }, "00 00 80 3F"},
        {"f64", [](Writer& w) { w.f64(-2.5); }, "00 00 00 00 00 00 04 C0"},
        {"boolean", [](Writer& w) { w.boolean(true); w.boolean(false); }, "01 00"},
        {"string", [](Writer& w) { w.string("ab"); }, "02 00 00 00 61 62"},
        {"empty string", [](Writer& w) { w.string(std::string()); }, "00 00 00 00"},
        {"null string", [](Writer& w) { w.string(std::optional<std::string>()); }, "FF FF FF FF"},
        {"optional string", [](Writer& w) { w.string(std::optional<std::string>("x")); }, "01 00 00 00 78"},
        {"raw bytes", [](Writer& w) { w.bytes(hex("01 02 03")); }, "01 02 03"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out;
        Writer w(out);
        c.write(w);
        // Both sides pass through hexText, so spacing in the table does not matter and a mismatch
        // prints as readable hex.
        EXPECT_EQ(hexText(out), hexText(hex(c.bytes))) << c.what;
        EXPECT_EQ(w.size(), out.size()) << c.what;
    }
}

// A length that is known only after its content is written as 0 first and filled in later. The
// writer appends to a vector that already holds a byte, and that byte must survive both the
// writing and the patch.
TEST(Writer, PatchesALengthWrittenEarlier) {
    std::vector<std::uint8_t> out{0xEE};
    Writer w(out);
    const std::size_t at = w.size();
    w.u32(0);
    w.string("abc");
    // The 4 takes out the length field itself. What follows it is the string's own 4-byte length
    // and three characters, so the patched value is 7.
    w.patchU32(at, static_cast<std::uint32_t>(w.size() - at - 4));
    EXPECT_EQ(hexText(out), "EE 07 00 00 00 03 00 00 00 61 62 63");
}

// The bytes carry no type marks, so the reads must follow the order and widths of the writes
// exactly.
TEST(Reader, ReadsWhatTheWriterWrote) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.u8(1);
    w.u16(0xBEEF);
    w.u32(0xDEADBEEF);
    w.u64(0x1122334455667788);
    w.i8(-1);
    w.i16(-300);
    w.i32(std::numeric_limits<std::int32_t>::min());
    w.i64(-7);
    w.f32(0.1f);
    w.f64(std::numeric_limits<double>::infinity());
    // A character outside ASCII, so that the length has to count bytes and not characters.
    w.string("hé");
    w.string(std::optional<std::string>());

    Reader r(out);
    std::uint8_t a;
    std::uint16_t b;
    std::uint32_t c;
    std::uint64_t d;
    std::int8_t e;
    std::int16_t f;
    std::int32_t g;
    std::int64_t h;
    float i;
    double j;
    // l starts with text to prove that reading a null string clears it instead of leaving the old
    // value.
    std::optional<std::string> k, l("not null");
    // An Error is true when a read failed. The || chain runs left to right and stops at the first
    // failure, so the order of reads is fixed and the variables are used only after all of them
    // were set.
    ASSERT_FALSE(r.u8(a) || r.u16(b) || r.u32(c) || r.u64(d) || r.i8(e) || r.i16(f) || r.i32(g) || r.i64(h) ||
                 r.f32(i) || r.f64(j) || r.string(k) || r.string(l));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0xBEEF);
    EXPECT_EQ(c, 0xDEADBEEFu);
    EXPECT_EQ(d, 0x1122334455667788u);
    EXPECT_EQ(e, -1);
    EXPECT_EQ(f, -300);
    EXPECT_EQ(g, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(h, -7);
    // Exact comparison is right here, since the bits are copied and not recomputed.
    EXPECT_EQ(i, 0.1f);
    EXPECT_TRUE(std::isinf(j));
    EXPECT_EQ(k, "hé");
    EXPECT_EQ(l, std::nullopt);
    // Nothing may be left over: a read of the wrong width could otherwise go unnoticed at the end.
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.position(), out.size());
}

TEST(Reader, AnyNonZeroByteIsTrue) {
    const auto bytes = hex("00 01 02 FF");
    Reader r(bytes);
    bool v[4];
    for (bool& b : v) ASSERT_FALSE(r.boolean(b));
    EXPECT_FALSE(v[0]);
    EXPECT_TRUE(v[1] && v[2] && v[3]);
}

// raw hands out a view into the source bytes, not a copy, so the span is valid only while those
// bytes exist. The equal data pointers prove it.
TEST(Reader, RawViewsInPlaceAndAdvances) {
    const auto bytes = hex("01 02 03 04");
    Reader r(bytes);
    std::span<const std::uint8_t> s;
    ASSERT_FALSE(r.raw(3, s));
    EXPECT_EQ(s.data(), bytes.data());
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(r.position(), 3u);
    EXPECT_EQ(r.remaining(), 1u);
    // One byte is left and two are asked for, so the read is refused instead of giving a shorter
    // view.
    EXPECT_EQ(r.raw(2, s).text(), "opcua: decoding: unexpected end of data");
}

// A fixed-width read that runs out gives the plain end-of-data error, and so does a length field
// that is itself cut short. A length that was read but cannot be met is named in the error
// together with the bytes left. For lengths below zero only -1 has a meaning, so -2 is invalid. An
// array length is multiplied by the element size before the check: 2 elements of 4 bytes need 8,
// and 5 are left.
TEST(Reader, RefusesWhatDoesNotFit) {
    const std::string kEnd = "opcua: decoding: unexpected end of data";
    struct Case {
        const char* what;
        const char* bytes;
        Error (*read)(Reader&);
        std::string error;
    };
    const Case cases[] = {
        {"u16 short", "01", [](Reader& r) { std::uint16_t v; return r.u16(v); }, kEnd},
        {"u32 short", "01 02 03", [](Reader& r) { std::uint32_t v; return r.u32(v); }, kEnd},
        {"u64 short", "01 02 03 04 05 06 07", [](Reader& r) { std::uint64_t v; return r.u64(v); }, kEnd},
        {"f64 empty", "", [](Reader& r) { double v; return r.f64(v); }, kEnd},
        {"string without length", "02 00", [](Reader& r) { std::optional<std::string> v; return r.string(v); },
         kEnd},
        {"string longer than the data", "05 00 00 00 61 62",
         [](Reader& r) { std::optional<std::string> v; return r.string(v); },
         "opcua: decoding: length 5 exceeds the 2 bytes left"},
        {"string of huge length", "FF FF FF 7F",
         [](Reader& r) { std::optional<std::string> v; return r.string(v); },
         "opcua: decoding: length 2147483647 exceeds the 0 bytes left"},
        {"string of negative length", "FE FF FF FF",
         [](Reader& r) { std::optional<std::string> v; return r.string(v); }, "opcua: decoding: invalid length -2"},
        {"array longer than the data", "03 00 00 00 01 02",
         [](Reader& r) { std::int32_t n; return r.arrayLength(n); },
         "opcua: decoding: length 3 exceeds the 2 bytes left"},
        {"array of 4-byte elements", "02 00 00 00 01 02 03 04 05",
         [](Reader& r) { std::int32_t n; return r.arrayLength(n, 4); },
         "opcua: decoding: length 2 exceeds the 5 bytes left"},
        {"array of negative length", "00 00 00 80",
         [](Reader& r) { std::int32_t n; return r.arrayLength(n); },
         "opcua: decoding: invalid length -2147483648"},
    };
    for (const Case& c : cases) {
        // The bytes need a name of their own because the Reader works on them in place.
        const auto bytes = hex(c.bytes);
        Reader r(bytes);
        EXPECT_EQ(c.read(r).text(), c.error) << c.what;
    }
}

// arrayLength reads only the count and leaves the elements to the caller. It passes -1 through
// unchanged, which keeps a null array distinct from an empty one with count 0.
TEST(Reader, ArrayLengthsThatFit) {
    // Three lengths, -1, 0 and 2, take 12 bytes and leave 8, exactly what two 4-byte elements
    // need, so the limit itself must be accepted.
    const auto bytes = hex("FF FF FF FF 00 00 00 00 02 00 00 00 AA BB CC DD EE FF 00 11");
    Reader r(bytes);
    std::int32_t n = 0;
    ASSERT_FALSE(r.arrayLength(n));
    EXPECT_EQ(n, -1);
    ASSERT_FALSE(r.arrayLength(n));
    EXPECT_EQ(n, 0);
    ASSERT_FALSE(r.arrayLength(n, 4));  // exactly two 4-byte elements left
    EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace tarnel::opcua
