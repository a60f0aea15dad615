/*
 * Converts a loosely typed Value into the bool, byte, 16-bit word or float that is wanted. Each
 * coerce function tries the types it accepts in turn and ends in an error naming the type it got.
 * Integers and doubles are range-checked or rounded directly, while strings are trimmed and parsed
 * first. The output is written only on success, so after an error it keeps its earlier value.
 */
#include "protocols/s7/coerce.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/value_format.h"
#include "util/gofmt.h"
#include "util/text_rules.h"

namespace tarnel::s7 {
namespace {

// Parses a decimal or hexadecimal floating-point text, or the words for
// infinity and not-a-number, at single precision. Values beyond the
// single-precision range are refused; values too small for it round.
Error parseFloat32(std::string_view s, float& out) {
    const std::string text(s);
    auto syntax = [&] { return Error::failure("parsing " + gofmt::quote(text) + ": invalid syntax"); };
    // strtof would also skip white space and take "nan(...)"; neither is a number here.
    if (text.empty() || text.find_first_of(" \t\n\v\f\r()") != std::string::npos) return syntax();
    // strtof sets errno on a range error but does not clear it, so an old ERANGE would otherwise
    // be taken for this call's.
    errno = 0;
    char* end = nullptr;
    float f = std::strtof(text.c_str(), &end);
    // strtof stops at the first character it cannot use, so "1.5x" would give 1.5 without this
    // test.
    if (end != text.c_str() + text.size()) return syntax();
    // ERANGE can also report a value too small, which is accepted as rounded; the word "inf" gives
    // infinity without ERANGE and is accepted too.
    if (errno == ERANGE && std::isinf(f))
        return Error::failure("parsing " + gofmt::quote(text) + ": value out of range");
    out = f;
    return {};
}

// A double rounded to the nearest float, past the largest float to
// infinity, the way the hardware rounds, without leaving it to a cast
// whose out-of-range result the language leaves undefined.
float nearestFloat(double d) {
    constexpr double maxFloat = std::numeric_limits<float>::max();
    constexpr double halfUlpAboveMax = 0x1p103;  // half the spacing of floats near the largest
    // Infinities and NaN skip this branch and convert unchanged in the final cast.
    if (std::isfinite(d) && std::fabs(d) > maxFloat) {
        float inf = std::numeric_limits<float>::infinity();
        // The largest float is 2^128 - 2^104, so the limit is 2^128 - 2^103. A value exactly on it
        // goes to infinity, as a tie rounds to the even neighbour. 3.5e38 lies beyond it and
        // becomes infinity, while a value between the two is held at the largest float.
        if (std::fabs(d) >= maxFloat + halfUlpAboveMax) return d > 0 ? inf : -inf;
        return static_cast<float>(d > 0 ? maxFloat : -maxFloat);
    }
    return static_cast<float>(d);
}

}  // namespace

Error coerceBool(const Value& value, bool& out) {
    if (const bool* b = value.getIf<bool>()) {
        out = *b;
        return {};
    }
    if (const double* d = value.getIf<double>()) {
        // Exact comparison: 0.5 and NaN equal neither and are refused instead of being read as
        // true.
        if (*d == 1 || *d == 0) {
            out = *d == 1;
            return {};
        }
        return Error::failure(fmt::format("invalid boolean numeric value: {} (expected 1 or 0)", gofmt::formatFloatV(*d)));
    }
    if (const std::int64_t* i = value.getIf<std::int64_t>()) {
        if (*i == 1 || *i == 0) {
            out = *i == 1;
            return {};
        }
        return Error::failure(fmt::format("invalid boolean integer value: {} (expected 1 or 0)", *i));
    }
    if (const std::string* s = value.getIf<std::string>()) {
        // Case and surrounding white space do not matter, so " TRUE " is true; the error below
        // quotes the text as it was given.
        std::string t = text::toLower(text::trimSpace(*s));
        if (t == "true" || t == "1") out = true;
        else if (t == "false" || t == "0") out = false;
        else return Error::failure(fmt::format("cannot parse {} as boolean", gofmt::quote(*s)));
        return {};
    }
    return Error::failure(fmt::format("value must be a boolean (got {})", gofmt::typeName(value)));
}

Error coerceByte(const Value& value, std::uint8_t& out) {
    if (const std::int64_t* i = value.getIf<std::int64_t>()) {
        if (*i < 0 || *i > 255) return Error::failure(fmt::format("byte value out of range 0-255: {}", *i));
        out = static_cast<std::uint8_t>(*i);
        return {};
    }
    if (const double* d = value.getIf<double>()) {
        if (!(*d >= 0 && *d <= 255))  // NaN fails both
            return Error::failure(fmt::format("byte value out of range 0-255: {}", gofmt::formatFloatV(*d)));
        // The fraction is dropped, not rounded: 3.9 gives 3. The range test ran on the unrounded
        // value, so 255.5 and -0.5 are already refused.
        out = static_cast<std::uint8_t>(*d);
        return {};
    }
    if (const std::string* s = value.getIf<std::string>()) {
        std::int64_t n = 0;
        if (Error err = text::parseIntText(text::trimSpace(*s), n))
            return Error::failure(fmt::format("cannot parse {} as byte: {}", gofmt::quote(*s), err.text()));
        if (n < 0 || n > 255) return Error::failure(fmt::format("byte value out of range 0-255: {}", n));
        out = static_cast<std::uint8_t>(n);
        return {};
    }
    return Error::failure(fmt::format("value must be a byte number (got {})", gofmt::typeName(value)));
}

// Accepts the signed and the unsigned reading of a word, -32768 to 65535, and stores the same 16
// bits either way. Values above 32767 therefore come out negative: 40000 is 0x9C40 and gives
// -25536, and 65535 gives -1.
Error coerceInt16(const Value& value, std::int16_t& out) {
    // Callers check the range first; without that the mask would silently drop the higher bits,
    // turning 65536 into 0.
    auto lowBits = [&](std::int64_t n) { out = static_cast<std::int16_t>(static_cast<std::uint16_t>(n & 0xFFFF)); };
    if (const std::string* s = value.getIf<std::string>()) {
        std::int64_t n = 0;
        if (Error err = text::parseIntText(text::trimSpace(*s), n))
            return Error::failure(fmt::format("cannot parse {} as word: {}", gofmt::quote(*s), err.text()));
        if (n < -32768 || n > 65535) return Error::failure(fmt::format("word value out of 16-bit range: {}", n));
        lowBits(n);
        return {};
    }
    if (const std::int64_t* i = value.getIf<std::int64_t>()) {
        if (*i < -32768 || *i > 65535) return Error::failure(fmt::format("word value out of 16-bit range: {}", *i));
        lowBits(*i);
        return {};
    }
    if (const double* d = value.getIf<double>()) {
        // The test also protects the cast below, since converting NaN or a double beyond the
        // 64-bit range to an integer is undefined.
        if (!(*d >= -32768 && *d <= 65535))  // NaN fails both
            return Error::failure(fmt::format("word value out of 16-bit range: {}", gofmt::formatFloatV(*d)));
        lowBits(static_cast<std::int64_t>(*d));
        return {};
    }
    return Error::failure(fmt::format("value must be an integer number (got {})", gofmt::typeName(value)));
}

Error coerceFloat32(const Value& value, float& out) {
    if (const std::int64_t* i = value.getIf<std::int64_t>()) {
        // Every 64-bit integer is within a float's range, so no check is needed, but precision is
        // lost above 2^24: 16777217 becomes 16777216.
        out = static_cast<float>(*i);
        return {};
    }
    if (const double* d = value.getIf<double>()) {
        // Unlike the string path, a double too large is no error here: 1e39 gives infinity, while
        // the text "1e39" is refused as out of range.
        out = nearestFloat(*d);
        return {};
    }
    if (const std::string* s = value.getIf<std::string>()) {
        if (Error err = parseFloat32(text::trimSpace(*s), out))
            return Error::failure(fmt::format("cannot parse {} as float: {}", gofmt::quote(*s), err.text()));
        return {};
    }
    return Error::failure(fmt::format("value must be a floating point number (got {})", gofmt::typeName(value)));
}

}  // namespace tarnel::s7
