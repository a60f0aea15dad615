// Sparkplug B datatype codes the library's own logic branches on. Codes are
// plain numbers: any value passes through decoding and encoding unchanged.
#pragma once

#include <cstdint>

namespace brevmark::datatype {

constexpr std::uint32_t kInt8 = 1;
constexpr std::uint32_t kInt16 = 2;
constexpr std::uint32_t kInt32 = 3;
constexpr std::uint32_t kInt64 = 4;
constexpr std::uint32_t kUInt8 = 5;
constexpr std::uint32_t kUInt16 = 6;
constexpr std::uint32_t kUInt32 = 7;
constexpr std::uint32_t kUInt64 = 8;
constexpr std::uint32_t kFloat = 9;
constexpr std::uint32_t kDouble = 10;
constexpr std::uint32_t kBoolean = 11;
constexpr std::uint32_t kString = 12;
constexpr std::uint32_t kDateTime = 13;
constexpr std::uint32_t kDataSet = 16;

}  // namespace brevmark::datatype
