// Number conversion and byte-order helpers of read and write execution.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/driver.h"
#include "util/error.h"

namespace tarnel::modbus {

// Accepts a 64-bit float or a 64-bit integer; anything else fails with
// "value must be a floating point or integer number".
Error toFloat64(const Value& v, double& out);

// The integer targets of a write.
enum class IntTarget {
    Narrow,    // 16 and 32 bits: numbers and signed integers
    Signed64,  // also unsigned 64-bit integers
    Unsigned64 // also unsigned 64-bit integers; numbers up to 2^64 keep their value
};

// The bit pattern to write: a number truncated toward zero to a signed
// 64-bit integer (NaN gives 0, numbers beyond the range saturate; for
// Unsigned64, numbers from 2^63 below 2^64 keep their unsigned value), or an
// integer as it is. Nothing for kinds the target does not take.
std::optional<std::uint64_t> toIntegerBits(const Value& v, IntTarget target);

// A register of `bits` (16, 32 or 64) takes the signed and the unsigned
// range together, so -1 still writes all ones: for 16 bits -32768 to 65535.
// A number counts by its value truncated toward zero. Outside the range:
// "value %v out of range for %d-bit register (%d to %d)".
Error checkIntegerRange(const Value& v, int bits);

// A finite number a 32-bit float register cannot hold (beyond ±FLT_MAX)
// would turn into infinity: "value %v out of range for 32-bit float
// register (%v to %v)". NaN and the infinities pass as they are.
Error checkFloat32Range(double d);

// Big-endian words and byte orders.
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p);
std::uint64_t be64(const std::uint8_t* p);
void putBe16(std::uint8_t* p, std::uint16_t v);
void putBe32(std::uint8_t* p, std::uint32_t v);
void putBe64(std::uint8_t* p, std::uint64_t v);

// Reorders bytes in place: `order` lists, for each output position, the
// index of the input byte it takes ("badc" for four bytes is {1,0,3,2}).
template <std::size_t N>
std::array<std::uint8_t, N> permute(const std::uint8_t* in, const std::array<std::uint8_t, N>& order) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = in[order[i]];
    return out;
}

// The order tables; each is its own inverse.
inline constexpr std::array<std::uint8_t, 4> kOrderCDAB{2, 3, 0, 1};
inline constexpr std::array<std::uint8_t, 4> kOrderBADC{1, 0, 3, 2};
inline constexpr std::array<std::uint8_t, 4> kOrderDCBA{3, 2, 1, 0};
inline constexpr std::array<std::uint8_t, 8> kOrderWordsReversed{6, 7, 4, 5, 2, 3, 0, 1};

}  // namespace tarnel::modbus
