/*
 * Turns values to be written into doubles or integer bit patterns, and moves integers to and from
 * big-endian bytes whatever the host's byte order. Range checks are separate from conversion:
 * toIntegerBits saturates at 64 bits and does not look at the register's width, so
 * checkIntegerRange or checkFloat32Range has to run as well if an oversized number is to be
 * refused instead of altered.
 */
#include "protocols/modbus/convert.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "util/gofmt.h"

namespace tarnel::modbus {

Error toFloat64(const Value& v, double& out) {
    if (const double* d = v.getIf<double>()) {
        out = *d;
        return {};
    }
    if (const std::int64_t* i = v.getIf<std::int64_t>()) {
        // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
        out = static_cast<double>(*i);
        return {};
    }
    return Error::failure("value must be a floating point or integer number");
}

std::optional<std::uint64_t> toIntegerBits(const Value& v, IntTarget target) {
    if (const std::int64_t* i = v.getIf<std::int64_t>()) return static_cast<std::uint64_t>(*i);
    if (const std::uint64_t* u = v.getIf<std::uint64_t>()) {
        // Narrow refuses the unsigned kind itself, even for a small value such as 5.
        if (target != IntTarget::Narrow) return *u;
        return std::nullopt;
    }
    const double* d = v.getIf<double>();
    if (d == nullptr) return std::nullopt;
    double t = std::trunc(*d);
    // NaN fails both comparisons below and would reach the cast to a signed integer, which is
    // undefined for it.
    if (std::isnan(t)) return 0;
    constexpr double two63 = 9223372036854775808.0;
    // 2^63 is exact in a double while the largest int64 is not, so the bound is tested with >=.
    // For example, 1e19 keeps its value for Unsigned64 and becomes 9223372036854775807 for the
    // other targets.
    if (t >= two63) {
        if (target == IntTarget::Unsigned64) {
            if (t >= 2.0 * two63) return std::numeric_limits<std::uint64_t>::max();
            return static_cast<std::uint64_t>(t);
        }
        return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    if (t < -two63) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
    // Going through the signed type gives negatives their two's complement pattern: -1.5 truncates
    // to -1 and yields all ones. A direct cast of a negative double to unsigned is undefined.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(t));
}

Error checkIntegerRange(const Value& v, int bits) {
    const std::int64_t lo = bits >= 64 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t{1} << (bits - 1));
    const std::uint64_t hi =
        bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
    // Stays true for NaN and for kinds not tested below; toIntegerBits answers those with 0 and
    // with nothing.
    bool inside = true;
    std::string shown;
    if (const double* d = v.getIf<double>()) {
        // For 16 bits, 65535.9 counts as 65535 and passes, while 65536.0 is refused.
        double t = std::trunc(*d);
        // 2^64 and -2^63 are exact in a double, so the 64-bit bounds hold
        // as far as a double can tell.
        if (!std::isnan(t)) inside = t >= static_cast<double>(lo) && t < static_cast<double>(hi) + 1.0;
        shown = gofmt::formatFloatV(*d);
    } else if (const std::int64_t* i = v.getIf<std::int64_t>()) {
        // Negatives skip the upper bound, because the cast would turn -1 into 2^64 - 1 and refuse
        // it.
        inside = *i >= lo && (*i < 0 || static_cast<std::uint64_t>(*i) <= hi);
        shown = fmt::format("{}", *i);
    } else if (const std::uint64_t* u = v.getIf<std::uint64_t>()) {
        inside = *u <= hi;
        shown = fmt::format("{}", *u);
    }
    if (inside) return {};
    return Error::failure(fmt::format("value {} out of range for {}-bit register ({} to {})", shown, bits, lo, hi));
}

Error checkFloat32Range(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (!std::isfinite(d) || std::fabs(d) <= kMax) return {};
    return Error::failure(fmt::format("value {} out of range for 32-bit float register ({} to {})",
                                      gofmt::formatFloatV(d), gofmt::formatFloatV(-kMax), gofmt::formatFloatV(kMax)));
}

std::uint32_t be32(const std::uint8_t* p) {
    // Widening before the shift keeps a first byte of 0x80 or more out of an int's sign bit.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::uint64_t be64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4);
}

void putBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void putBe32(std::uint8_t* p, std::uint32_t v) {
    putBe16(p, static_cast<std::uint16_t>(v >> 16));
    putBe16(p + 2, static_cast<std::uint16_t>(v));
}

void putBe64(std::uint8_t* p, std::uint64_t v) {
    putBe32(p, static_cast<std::uint32_t>(v >> 32));
    putBe32(p + 4, static_cast<std::uint32_t>(v));
}

}  // namespace tarnel::modbus
