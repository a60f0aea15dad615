/*
 * Builds number and string texts by hand so that they match Go's layout rather than printf's.
 * Floats are first reduced by std::to_chars to their shortest scientific digits, which
 * layoutShortest takes apart and sets out again in the requested style. Strings go through quote,
 * which decodes UTF-8 one character at a time and escapes what isPrintable rejects or what does
 * not decode. The functions share no state.
 */
#include "util/gofmt.h"

#include "util/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarnel::gofmt {
namespace {

// Lays out shortest scientific digits ("d.ddde±x" from to_chars) in one of
// three styles: 'e' exponent form, 'f' plain decimal, 'g' exponent form when
// exp < -4 or exp >= 6 and plain otherwise (Go's %v).
std::string layoutShortest(const char* first, const char* last, char style) {
    std::string_view sci(first, static_cast<size_t>(last - first));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto ePos = sci.find('e');
    std::string_view mantissa = sci.substr(0, ePos);
    int exp = 0;
    // std::from_chars accepts a minus sign but not a plus, so a plus is stepped over first.
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);

    // In style g, 1e+06 has exp 6 and keeps its exponent, while 1.23456e+05 has exp 5 and comes
    // out as 123456.
    if (style == 'e' || (style == 'g' && (exp < -4 || exp >= 6))) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        char buf[16];
        std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out.append(buf);
        return out;
    }
    if (exp < 0) {
        out.append("0.");
        // 2.5e-04 has exp -4, so three zeros go in before the digits 25, giving 0.00025.
        out.append(static_cast<size_t>(-exp - 1), '0');
        out.append(digits);
        return out;
    }
    const auto intLen = static_cast<size_t>(exp) + 1;
    // 1.5e+03 needs four integer digits and has two, so two zeros are added: 1500. 1.25e+01 needs
    // two of its three, so the point goes after them: 12.5.
    if (digits.size() <= intLen) {
        out.append(digits);
        out.append(intLen - digits.size(), '0');
    } else {
        out.append(digits, 0, intLen);
        out.push_back('.');
        out.append(digits, intLen);
    }
    return out;
}

template <class F>
std::string formatShortest(F f, char style = 'g') {
    // NaN and the infinities have no exponent part for layoutShortest to find, so they are
    // answered before the conversion.
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    // The longest double in scientific form takes 24 characters, so the conversion cannot run out
    // of room.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    return layoutShortest(buf, r.ptr, style);
}

// Printable in the sense of letters, marks, numbers, punctuation, symbols
// and the ASCII space: controls, format characters, separators other than
// the ASCII space, private use and non-characters are not.
bool isPrintable(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r < 0x7F) return true;
    if (r < 0xA0) return false;  // C1 controls
    switch (r) {
    case 0xA0: case 0xAD: case 0x061C: case 0x06DD: case 0x070F: case 0x1680: case 0x180E:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return false;
    default:
        break;
    }
    if (r >= 0x0600 && r <= 0x0605) return false;
    if (r >= 0x2000 && r <= 0x200F) return false;
    if (r >= 0x2028 && r <= 0x202E) return false;
    if (r >= 0x2060 && r <= 0x206F) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;
    if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE, U+xxFFFF
    if (r >= 0xE0000 && r <= 0xE007F) return false;  // tag characters
    if (r >= 0xF0000) return false;                   // private use planes
    return true;
}

// width is a minimum, padded with zeros. The longest escape built here, \U with eight digits,
// takes 10 characters plus the terminator.
void appendHex(std::string& out, const char* prefix, unsigned long v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, width, v);
    out.append(buf);
}

}  // namespace

std::string formatFloatV(double d) { return formatShortest(d); }

std::string formatFloat(double d, char style) { return formatShortest(d, style); }

std::string formatFloat32V(float f) { return formatShortest(f); }

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        char32_t r;
        const size_t n = utf8::decodeRune(s, i, r);
        // Zero means no valid character starts at i. Only that one byte is escaped, so decoding
        // resumes at the very next byte and valid text after it survives.
        if (n == 0) {
            appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        i += n;
        switch (r) {
        case '"': out.append("\\\""); continue;
        case '\\': out.append("\\\\"); continue;
        case '\a': out.append("\\a"); continue;
        case '\b': out.append("\\b"); continue;
        case '\f': out.append("\\f"); continue;
        case '\n': out.append("\\n"); continue;
        case '\r': out.append("\\r"); continue;
        case '\t': out.append("\\t"); continue;
        case '\v': out.append("\\v"); continue;
        default: break;
        }
        if (isPrintable(r)) {
            // i already points past the character, so its bytes start at i - n and are copied
            // unchanged.
            out.append(s.substr(i - n, n));
        } else if (r < 0x80) {
            appendHex(out, "\\x", r, 2);
        } else if (r < 0x10000) {
            appendHex(out, "\\u", r, 4);
        } else {
            appendHex(out, "\\U", r, 8);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace tarnel::gofmt
