/*
 * Parses durations and byte sizes with integer arithmetic, testing whole numbers against the limit
 * before they are multiplied. Both parsers eat a string_view from the front, keep the original for
 * the error text, and match the unit found by takeUnit against a table, whole and
 * case-sensitively. A duration adds up number-and-unit groups until the text is used up; a size
 * takes one whole number and at most one unit.
 */
#include "edge/config/units.h"

#include <cstdint>
#include <limits>

namespace tarnel::edge {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// scale is how many base units one of this unit holds: nanoseconds in the duration table, bytes in
// the size table.
struct Unit {
    std::string_view name;
    std::uint64_t scale;
};

// Longest names first so that "ms" is not taken for "m".
constexpr Unit kDurationUnits[] = {
    {"ns", 1ull},
    {"us", 1000ull},
    {"\xC2\xB5s", 1000ull},  // µ (micro sign)
    {"\xCE\xBCs", 1000ull},  // μ (Greek mu)
    {"ms", 1000000ull},
    {"s", 1000000000ull},
    {"m", 60ull * 1000000000ull},
    {"h", 3600ull * 1000000000ull},
};

constexpr Unit kSizeUnits[] = {
    {"B", 1ull},
    {"KiB", 1ull << 10},
    {"MiB", 1ull << 20},
    {"GiB", 1ull << 30},
    {"TiB", 1ull << 40},
    {"KB", 1000ull},
    {"MB", 1000ull * 1000},
    {"GB", 1000ull * 1000 * 1000},
    {"TB", 1000ull * 1000 * 1000 * 1000},
};

// Reads the unit at the front of text: the longest run of characters that is
// neither a digit nor '.'.
std::string_view takeUnit(std::string_view& text) {
    // Spaces and signs count as part of the unit, so "1 s" yields the unit " s", which matches no
    // table entry and is refused.
    std::size_t n = 0;
    while (n < text.size() && !isDigit(text[n]) && text[n] != '.') ++n;
    std::string_view unit = text.substr(0, n);
    text.remove_prefix(n);
    return unit;
}

// "\"<text>\" is not a <kind> (<why>); write it like <examples>"
std::string describe(std::string_view text, std::string_view kind, std::string_view why, std::string_view examples) {
    std::string out;
    out += '"';
    out += text;
    out += "\" is not a ";
    out += kind;
    out += " (";
    out += why;
    out += "); write it like ";
    out += examples;
    return out;
}

}  // namespace

// Neither the order of the groups nor repeated units are checked. "1m30s" adds 60,000,000,000 and
// 30,000,000,000 to give 90,000,000,000 ns, and "30s1m" gives the same.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text, std::string& error) {
    const std::string_view original = text;
    auto bad = [&](std::string_view why) -> std::optional<std::chrono::nanoseconds> {
        error = describe(original, "duration", why, "30s, 250ms, 1m30s or 1.5s");
        return std::nullopt;
    };
    bool negative = false;
    // One sign is accepted, at the very front, and it applies to the whole sum: "-1m30s" is minus
    // 90 seconds.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return bad("empty");

    // The total is held to the largest int64 value for both signs, so the cast and the negation at
    // the end cannot overflow.
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t total = 0;
    while (!text.empty()) {
        // Whole part.
        std::uint64_t whole = 0;
        std::size_t wholeDigits = 0;
        bool wholeTooLarge = false;
        while (!text.empty() && isDigit(text.front())) {
            const std::uint64_t d = static_cast<std::uint64_t>(text.front() - '0');
            // Equivalent to asking whether whole * 10 + d would exceed kLimit, but without the
            // overflow. The remaining digits are still consumed, so a missing or unknown unit is
            // reported ahead of "too large".
            if (whole > (kLimit - d) / 10) wholeTooLarge = true;
            else whole = whole * 10 + d;
            ++wholeDigits;
            text.remove_prefix(1);
        }
        // Fraction: kept as digits over a power of ten; digits past 18 add
        // nothing a nanosecond count can hold.
        std::uint64_t fraction = 0, fractionScale = 1;
        std::size_t fractionDigits = 0;
        if (!text.empty() && text.front() == '.') {
            text.remove_prefix(1);
            while (!text.empty() && isDigit(text.front())) {
                if (fractionScale < 1000000000000000000ull) {
                    fraction = fraction * 10 + static_cast<std::uint64_t>(text.front() - '0');
                    fractionScale *= 10;
                }
                ++fractionDigits;
                text.remove_prefix(1);
            }
        }
        // Digits on one side of the point are enough: ".5s" and "1.s" pass, while "s" and ".s" are
        // refused.
        if (wholeDigits == 0 && fractionDigits == 0) return bad("a number is missing");
        const std::string_view unitName = takeUnit(text);
        if (unitName.empty()) return bad("a unit is missing");
        const Unit* unit = nullptr;
        for (const Unit& u : kDurationUnits)
            if (u.name == unitName) unit = &u;
        if (!unit) return bad("unknown unit \"" + std::string(unitName) + "\"; use ns, us, ms, s, m or h");
        if (wholeTooLarge || whole > kLimit / unit->scale) return bad("too large");
        std::uint64_t part = whole * unit->scale;
        // For "1.5s" the fraction is 5 over 10, so 5 * 1,000,000,000 / 10 adds 500,000,000 ns to
        // the whole second. "0.5ns" rounds down to 0.
        if (fraction > 0) {
            // fraction / fractionScale of one unit, in nanoseconds, rounded
            // down; the product needs more than 64 bits.
            const unsigned __int128 f = static_cast<unsigned __int128>(fraction) * unit->scale / fractionScale;
            part += static_cast<std::uint64_t>(f);
        }
        // total never exceeds kLimit, so this subtraction cannot wrap. part cannot have wrapped
        // either: it is at most kLimit plus less than one unit, well inside 64 unsigned bits.
        if (part > kLimit - total) return bad("too large");
        total += part;
    }
    const auto count = static_cast<std::int64_t>(total);
    return std::chrono::nanoseconds(negative ? -count : count);
}

// No sign is accepted: "-1" has no leading digit and fails as a missing number. "16MiB" gives 16 *
// 1,048,576 = 16,777,216, while "16MB" gives 16,000,000.
std::optional<std::uint64_t> parseSize(std::string_view text, std::string& error) {
    const std::string_view original = text;
    auto bad = [&](std::string_view why) -> std::optional<std::uint64_t> {
        error = describe(original, "size", why, "16MiB, 512KiB, 1GiB or 0");
        return std::nullopt;
    };
    if (text.empty()) return bad("empty");
    std::uint64_t number = 0;
    std::size_t digits = 0;
    bool tooLarge = false;
    while (!text.empty() && isDigit(text.front())) {
        const std::uint64_t d = static_cast<std::uint64_t>(text.front() - '0');
        if (number > (std::numeric_limits<std::uint64_t>::max() - d) / 10) tooLarge = true;
        else number = number * 10 + d;
        ++digits;
        text.remove_prefix(1);
    }
    if (digits == 0) return bad("a whole number is missing");
    // Caught here because takeUnit stops at '.', and "1.5GiB" would otherwise be reported as
    // having text after the unit.
    if (!text.empty() && text.front() == '.') return bad("a whole number is needed");
    if (tooLarge) return bad("too large");
    if (text.empty()) return number;
    const std::string_view unitName = takeUnit(text);
    // takeUnit stops at a digit or point, so anything left, such as the 5 in "1GiB5", means a
    // second group, which sizes do not allow.
    if (!text.empty()) return bad("text after the unit");
    for (const Unit& u : kSizeUnits) {
        if (u.name != unitName) continue;
        // Dividing the maximum by the scale finds the overflow before the multiplication could
        // wrap.
        if (number > std::numeric_limits<std::uint64_t>::max() / u.scale) return bad("too large");
        return number * u.scale;
    }
    return bad("unknown unit \"" + std::string(unitName) + "\"; use B, KiB, MiB, GiB, KB, MB or GB");
}

}  // namespace tarnel::edge
