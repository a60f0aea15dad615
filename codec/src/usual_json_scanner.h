// A scanner for JSON text in its usual forms: strings without escapes,
// numbers of at most 18 digits and 3 exponent digits, nesting to 100 levels.
// Every value it reads is the one the general reading builds; anything else
// makes it answer false.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "json_tree_stack.h"
#include "json_value.h"

namespace brevmark {

// Reads forward through the text; p_ is the next byte to read.
class UsualJsonScanner {
public:
    explicit UsualJsonScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    static constexpr int kMaxDepth = 100;

    enum class Number { Unsigned, Negative, Double };

    // Only whitespace left to the end.
    bool finish() {
        space();
        return p_ == end_;
    }

    // Compact text has no space between tokens: checked first, inline.
    [[gnu::always_inline]] void space() {
        if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
        skip_space();
    }
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    [[gnu::always_inline]] bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    [[gnu::always_inline]] bool literal(const char* word, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    // A string without escapes, at its opening quote.
    bool string(std::string_view& out) {
        const char* start = ++p_;
#if defined(__SSE2__)
        // Sixteen bytes at a time to the first below 0x20, '"' or '\\'.
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        const __m128i below_space = _mm_set1_epi8(0x20), flip = _mm_set1_epi8(static_cast<char>(0x80));
        while (end_ - p_ >= 16) {
            __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            // Unsigned w < 0x20 as a signed compare of both with the top bit flipped.
            __m128i control = _mm_cmplt_epi8(_mm_xor_si128(w, flip), _mm_xor_si128(below_space, flip));
            __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)), control);
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
            if (mask != 0) {
                p_ += std::countr_zero(mask);
                return string_end(start, out);
            }
            p_ += 16;
        }
#endif
        while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
        return string_end(start, out);
    }

    bool string_end(const char* start, std::string_view& out) {
        if (p_ == end_ || *p_ != '"') return false;  // an escape, a control character or no end
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    [[gnu::always_inline]] bool number(Number& kind, std::uint64_t& integer, double& dbl) {
        const char* p = p_;
        const char* end = end_;
        const char* start = p;
        bool negative = *p == '-';
        if (negative && ++p == end) return false;
        const char* digits = p;
        // All digits, whole and fraction, as one integer (at most 18 of them).
        std::uint64_t value = 0;
        if (*p == '0') {
            ++p;
        } else if (digit(*p)) {
            while (p != end && digit(*p)) value = value * 10 + static_cast<unsigned>(*p++ - '0');
        } else {
            return false;
        }
        std::ptrdiff_t whole = p - digits;
        if (whole > 18) return false;
        int scale = 0;
        bool fraction = p != end && *p == '.';
        if (fraction) {
            const char* first = ++p;
            while (p != end && digit(*p)) value = value * 10 + static_cast<unsigned>(*p++ - '0');
            if (p == first || p - digits - 1 > 18) return false;
            scale = static_cast<int>(first - p);
        }
        bool exponent = p != end && (*p == 'e' || *p == 'E');
        if (exponent) {
            ++p;
            if (p != end && (*p == '+' || *p == '-')) ++p;
            const char* first = p;
            while (p != end && digit(*p)) ++p;
            if (p == first || p - first > 3) return false;
        }
        p_ = p;
        if (!fraction && !exponent) {
            if (!negative) {
                kind = Number::Unsigned;
                integer = value;
            } else if (value == 0) {
                kind = Number::Double;
                dbl = -0.0;
            } else {
                kind = Number::Negative;
                integer = value;
            }
            return true;
        }
        kind = Number::Double;
        if (!exponent && value < (1ULL << 53)) {
            // The digits and the power of ten are exact doubles: one
            // division rounds correctly.
            static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                                      1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
            double d = static_cast<double>(value) / kPowersOfTen[-scale];
            dbl = negative ? -d : d;
            return true;
        }
        return correctly_rounded_double(std::string_view(start, static_cast<std::size_t>(p - start)), dbl);
    }

    // Any value, as the general reading builds it.
    bool value(JsonValue& out, int depth) {
        if (p_ == end_) return false;
        if (*p_ == '{') return object(out, depth + 1);
        if (*p_ == '[') return array(out, depth + 1);
        return scalar([&](JsonValue&& v) { out = std::move(v); });
    }

    // A string, number, boolean or null, handed to take as a value.
    template <class Take>
    bool scalar(Take take_value) {
        switch (*p_) {
            case '"': {
                std::string_view text;
                if (!string(text)) return false;
                take_value(JsonValue(std::string(text)));
                return true;
            }
            case 't':
                take_value(JsonValue(true));
                return literal("true", 4);
            case 'f':
                take_value(JsonValue(false));
                return literal("false", 5);
            case 'n':
                take_value(JsonValue());
                return literal("null", 4);
            default: {
                Number kind;
                std::uint64_t integer = 0;
                double dbl = 0;
                if (!number(kind, integer, dbl)) return false;
                take_value(number_value(kind, integer, dbl));
                return true;
            }
        }
    }

    // The members of an object or the items of an array, up to close, each
    // read by item().
    template <class Item>
    bool list(char close, Item item) {
        space();
        if (take(close)) return true;
        for (;;) {
            if (!item()) return false;
            space();
            if (take(close)) return true;
            if (!take(',')) return false;
            space();
        }
    }

    // A key and its colon, at the key's opening quote.
    bool key_and_colon(std::string_view& key) {
        if (p_ == end_ || *p_ != '"' || !string(key)) return false;
        space();
        if (!take(':')) return false;
        space();
        return true;
    }

    bool object(JsonValue& out, int depth) {
        if (depth > kMaxDepth) return false;
        ++p_;
        JsonObject members;
        bool read = list('}', [&] {
            std::string_view key;
            JsonValue v;
            if (!key_and_colon(key) || !value(v, depth)) return false;
            members.emplace_back(JsonMember{std::string(key), std::move(v)});
            return true;
        });
        if (!read) return false;
        normalize_object(members);
        out = JsonValue(std::move(members));
        return true;
    }

    bool array(JsonValue& out, int depth) {
        if (depth > kMaxDepth) return false;
        ++p_;
        JsonArray items;
        if (!list(']', [&] { return value(items.emplace_back(), depth); })) return false;
        out = JsonValue(std::move(items));
        return true;
    }

    static JsonValue number_value(Number kind, std::uint64_t integer, double dbl) {
        if (kind == Number::Unsigned) return JsonValue(integer);
        if (kind == Number::Negative) return JsonValue(NegativeInt{-static_cast<std::int64_t>(integer)});
        return JsonValue(dbl);
    }

protected:
    const char* p_;
    const char* end_;
};

}  // namespace brevmark
