/*
 * Trims white space, maps letter case and reads base-10 integers from text that may hold damaged
 * UTF-8. Trimming and case mapping share the decoder decodeAt, whose length of 0 makes the trimmer
 * stop and the case mapper copy one byte unchanged. Both try an ASCII route first and decode
 * sequences only when bytes of 0x80 or more call for it. parseIntText builds on parseInt and looks
 * at the text again only after a failure, to choose the message. No state is kept between calls.
 */
#include "util/text_rules.h"

#include <limits>

#include "util/gofmt.h"

namespace tarnel::text {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its code point and length, or
// a length of 0 when the bytes are not valid UTF-8.
struct Rune {
    char32_t cp;
    std::size_t len;
};

// i must be below s.size(), because the first byte is read before any length check.
Rune decodeAt(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return {0, 0};
    // Keeps the value bits of the lead byte: 5 for n = 2, 4 for n = 3 and 3 for n = 4.
    char32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static constexpr char32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum for each length refuses overlong forms: C0 AF would give 0x2F, which is below
    // 0x80.
    if (cp < minFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, n};
}

bool isSpace(char32_t c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Writes at most three bytes, so cp must be below 0x10000. The case maps change letters only to
// values below 0x460.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char32_t upperOf(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    // 0xF7 is the division sign. 0xDF and 0xFF stay out of the range because their capitals do not
    // lie 32 below them.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;            // Latin-1
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;         // Greek
    if (c >= 0x430 && c <= 0x44F) return c - 32;                       // Cyrillic
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    return c;
}

char32_t lowerOf(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;          // Latin-1
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;         // Greek
    if (c >= 0x410 && c <= 0x42F) return c + 32;                       // Cyrillic
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

}  // namespace

namespace {
bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

// The result is a view into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
    // Nothing to trim: printable ASCII at both ends.
    auto plain = [](char c) { return c > 0x20 && static_cast<unsigned char>(c) < 0x80; };
    if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
    // The common case first: plain ASCII at both ends.
    while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
    if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80))
        return s;
    std::size_t start = 0;
    // isSpace knows the ASCII spaces too, so a run that mixes both kinds, such as a no-break space
    // and then a tab, goes in this one loop.
    while (start < s.size()) {
        Rune r = decodeAt(s, start);
        if (r.len == 0 || !isSpace(r.cp)) break;
        start += r.len;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the first byte of the last sequence.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        Rune r = decodeAt(s, k);
        // The sequence must end exactly at end. A damaged tail gives another length, and trimming
        // stops there.
        if (r.len != end - k || !isSpace(r.cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

namespace {

template <class Map>
std::string mapLetters(std::string_view s, Map map) {
    std::string out;
    out.reserve(s.size());
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        for (char c : s) out += static_cast<char>(map(static_cast<unsigned char>(c)));
        return out;
    }
    for (std::size_t i = 0; i < s.size();) {
        Rune r = decodeAt(s, i);
        if (r.len == 0) {
            out += s[i++];
            continue;
        }
        char32_t m = map(r.cp);
        // Unchanged characters are copied as bytes, so four-byte sequences never reach appendUtf8.
        if (m == r.cp) out.append(s.substr(i, r.len));
        else appendUtf8(out, m);
        i += r.len;
    }
    return out;
}

}  // namespace

std::string toLower(std::string_view s) { return mapLetters(s, lowerOf); }

std::string toUpper(std::string_view s) { return mapLetters(s, upperOf); }

std::optional<std::int64_t> parseInt(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    if (s.size() <= 18) {  // cannot overflow
        std::int64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return negative ? -v : v;
    }
    // Accumulate as a negative number so that the minimum fits.
    std::int64_t v = 0;
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Division truncates toward zero, so the bound is the smallest v with room for d. At v =
        // -922337203685477580, d = 8 gives that same bound and passes, while d = 9 gives
        // -922337203685477579 and fails.
        if (v < (lo + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 is refused without a
        // minus sign.
        if (v == lo) return std::nullopt;
        v = -v;
    }
    return v;
}

Error parseIntText(std::string_view s, std::int64_t& out) {
    // out is written only on success.
    if (auto v = parseInt(s)) {
        out = *v;
        return {};
    }
    // Well-formed digits that do not fit are out of range, not malformed.
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool wellFormed = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    return Error::failure("parsing " + gofmt::quote(s) + (wellFormed ? ": value out of range" : ": invalid syntax"));
}

}  // namespace tarnel::text
