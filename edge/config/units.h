// Durations and sizes as the settings file writes them.
//
// Durations take the gateway's Go-like form: one or more groups of a decimal
// number and a unit, such as "1s", "250ms", "1m30s" or "1.5s"; units ns, us
// (or µs), ms, s, m, h. A number without a unit is refused, so "30" never
// silently means 30 nanoseconds or 30 seconds.
//
// Sizes are a whole number with an optional unit: B, KiB, MiB, GiB, TiB
// (powers of 1024) or KB, MB, GB, TB (powers of 1000); "0" and a bare number
// are bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::edge {

// On failure returns nothing and sets error to a short reason.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text, std::string& error);

// On failure returns nothing and sets error to a short reason.
std::optional<std::uint64_t> parseSize(std::string_view text, std::string& error);

}  // namespace tarnel::edge
