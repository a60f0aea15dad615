/*
 * Builds containers from stacked values and turns written numbers into exact values. Values and
 * keys wait on two stacks, and closing a container replaces its members at the top by one new
 * value, so inner containers must close before outer ones. Numbers with a fraction or exponent
 * first try a short route with one exact operation, then std::from_chars, and last keep the value
 * the parser computed.
 */
#include "json_tree_stack.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace brevmark {

// With a, b, c on the stack and n = 2, the stack becomes a, [b, c]. The values below the last n
// belong to containers still open, and n = 0 pushes an empty array.
void JsonTreeStack::close_array(std::size_t n) {
    JsonArray items;
    items.reserve(n);
    auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = first; it != values_.end(); ++it) items.push_back(std::move(*it));
    values_.erase(first, values_.end());
    values_.emplace_back(std::move(items));
}

// The text moves to done_ so that the returned view stays valid while buffer_ collects the next
// one. The clear() is needed because a moved-from string has no specified content, and finish
// takes an empty buffer_ to mean that no parts came.
std::string_view TextParts::join(std::string_view last) {
    buffer_.append(last.data(), last.size());
    done_ = std::move(buffer_);
    buffer_.clear();
    return done_;
}

bool JsonTreeStack::close_object(std::size_t n) {
    JsonObject members;
    members.reserve(n);
    auto first_value = values_.end() - static_cast<std::ptrdiff_t>(n);
    // Keys and values were pushed in the same order, and nested objects removed their own keys on
    // closing, so the last n keys pair one to one with the last n values.
    auto key = keys_.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = first_value; it != values_.end(); ++it, ++key) {
        members.push_back(JsonMember{std::move(*key), std::move(*it)});
    }
    values_.erase(first_value, values_.end());
    keys_.erase(keys_.end() - static_cast<std::ptrdiff_t>(n), keys_.end());
    bool repeated = normalize_object(members);
    values_.emplace_back(std::move(members));
    return repeated;
}

}  // namespace brevmark

namespace brevmark {

// The zero test must come first, since an integer cannot carry the sign of "-0". A NegativeInt
// made here is therefore below 0, and a plain 0 becomes unsigned.
JsonValue integer_number(std::int64_t value, bool written_negative) {
    if (value == 0 && written_negative) return JsonValue(-0.0);
    if (value < 0) return JsonValue(NegativeInt{value});
    return JsonValue(static_cast<std::uint64_t>(value));
}

namespace {

// Exact doubles 1e0 to 1e22.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The correctly rounded double of a JSON number when its digits form an
// integer below 2^53 and its power of ten is within 22: that integer and the
// power are exact doubles, so one multiplication or division rounds
// correctly. Returns false for any other number.
bool short_exact_double(std::string_view written, double& out) {
    // "12.50" gives digits = 1250 and scale = -2, so the result is 1250 / 100 = 12.5. When the
    // function returns false, out has not been written.
    const char* p = written.data();
    const char* end = p + written.size();
    bool negative = p != end && *p == '-';
    if (negative) ++p;
    std::uint64_t digits = 0;
    int count = 0;  // significant digits taken, leading zeros left out
    int scale = 0;  // power of ten applied to digits
    auto take = [&](char c) {
        // Leading zeros do not use up the 15 digits, but those after the point still lower scale:
        // "0.001" gives digits = 1, count = 1, scale = -3.
        if (digits == 0 && c == '0') return;
        digits = digits * 10 + static_cast<unsigned>(c - '0');
        ++count;
    };
    for (; p != end && *p >= '0' && *p <= '9'; ++p) take(*p);
    if (p != end && *p == '.') {
        for (++p; p != end && *p >= '0' && *p <= '9'; ++p) {
            take(*p);
            --scale;
        }
    }
    if (count > 15) return false;  // below 10^15 < 2^53
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exponent_negative = p != end && *p == '-';
        if (p != end && (*p == '-' || *p == '+')) ++p;
        int exponent = 0;
        for (; p != end && *p >= '0' && *p <= '9'; ++p) {
            // Stops before exponent can overflow an int; it reaches 10009 at most.
            if (exponent > 1000) return false;
            exponent = exponent * 10 + (*p - '0');
        }
        scale += exponent_negative ? -exponent : exponent;
    }
    if (p != end || scale < -22 || scale > 22) return false;
    double value = static_cast<double>(digits);
    // A negative scale divides by the exact power, because a factor such as 0.01 is not an exact
    // double and would add a second rounding.
    value = scale < 0 ? value / kPowersOfTen[-scale] : value * kPowersOfTen[scale];
    // The sign is applied last so that "-0.0" keeps it, which the unsigned digits could not.
    out = negative ? -value : value;
    return true;
}

}  // namespace

bool correctly_rounded_double(std::string_view written, double& out) {
    if (short_exact_double(written, out)) return true;
    auto [ptr, err] = std::from_chars(written.data(), written.data() + written.size(), out);
    return err == std::errc() && ptr == written.data() + written.size();
}

// For "1e400" both routes fail, so parsed is returned unchanged.
double exact_double(double parsed, std::string_view written) {
    double exact = 0;
    return correctly_rounded_double(written, exact) ? exact : parsed;
}

}  // namespace brevmark
