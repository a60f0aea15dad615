/*
 * Writes JsonValue trees and single scalars as compact JSON text, appended to an output the caller
 * owns. write_json_value visits the variant, and ValueWriter either passes a scalar to its writer
 * or walks an array or object and calls write_json_value again for each child, so nesting uses the
 * call stack. The scalar writers are templates that also fill a MallocText, while the tree walk
 * writes to std::string alone. A double first tries a cheap exact search, then falls back to
 * std::to_chars, and both paths must give the same text.
 */
#include "json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>

namespace brevmark {

// A capacity of 0 becomes 1, because malloc(0) may return null without having failed.
MallocText::MallocText(std::size_t capacity) {
    data_ = static_cast<char*>(std::malloc(capacity == 0 ? 1 : capacity));
    if (data_ == nullptr) throw std::bad_alloc();
    capacity_ = capacity == 0 ? 1 : capacity;
}

// Callers come here only when the bytes do not fit. Doubling keeps many small appends cheap, and a
// large one gets just what it needs: capacity 16, size 10 and more 30 give 40, not 32.
void MallocText::grow(std::size_t more) {
    std::size_t wanted = size_ + more;
    // Unsigned addition wraps, so a sum below one of its terms has overflowed.
    if (wanted < more) throw std::bad_alloc();
    std::size_t capacity = capacity_ * 2 > wanted ? capacity_ * 2 : wanted;
    // A failed realloc leaves the old block alive, so data_ changes only after the check and the
    // destructor can still free it.
    char* p = static_cast<char*>(std::realloc(data_, capacity));
    if (p == nullptr) throw std::bad_alloc();
    data_ = p;
    capacity_ = capacity;
}

// The NUL may itself grow the buffer. Clearing data_ gives up ownership, so the destructor frees
// nothing afterwards.
char* MallocText::release() {
    push_back('\0');
    char* text = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return text;
}

template <class Out>
void write_json_null(Out& out) { out.append("null", 4); }

template <class Out>
void write_json_bool(Out& out, bool b) {
    if (b) out.append("true", 4);
    else out.append("false", 5);
}

template <class Out>
void write_json_unsigned(Out& out, std::uint64_t u) {
    if (u < 10) {
        out.push_back(static_cast<char>('0' + u));
        return;
    }
    // The largest value has 20 digits, so the buffer cannot be too small and the error code needs
    // no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out.append(buf, r.ptr);
}

template <class Out>
void write_json_signed(Out& out, std::int64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

namespace {

// Exact doubles 1e0 to 1e15.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Writes a double from 1e-5 up to 1e15 that equals m / 10^k for a whole m
// below 10^15 and k at most 15, with the smallest such k: the same text as
// the general path below, as m has the fewest digits that read back as the
// double. Below 10^15 two neighbouring candidates of as many digits lie
// further apart than a double's rounding interval, so the nearest whole m is
// the only one that can match. Returns false for other doubles.
template <class Out>
bool write_short_decimal(Out& out, double d) {
    double a = std::fabs(d);
    // Zero is turned away here too; the general path writes it as 0.0 or -0.0.
    if (!(a >= 1e-5 && a < 1e15)) return false;
    for (int k = 0; k <= 15; ++k) {
        // The product may be rounded, so it only proposes a candidate; the division below decides.
        double scaled = a * kPowersOfTen[k];
        if (scaled >= 1e15) return false;
        double m = std::floor(scaled + 0.5);
        // m and 10^k are exact, so the division rounds once, as reading
        // the decimal does.
        if (m / kPowersOfTen[k] != a) continue;
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(m));
        std::size_t count = static_cast<std::size_t>(r.ptr - digits);
        std::size_t fraction = static_cast<std::size_t>(k);
        // Nothing is written before a match is certain, so a false return leaves out untouched for
        // the general path.
        if (std::signbit(d)) out.push_back('-');
        // 7 is m 7 with k 0 and gives 7.0; 12.5 is m 125 with k 1 and is split before its last
        // digit; 0.00123 is m 123 with k 5 and gets 5 - 3 = 2 zeros after the point.
        if (fraction == 0) {
            out.append(digits, count);
            out.append(".0", 2);
        } else if (count > fraction) {
            out.append(digits, count - fraction);
            out.push_back('.');
            out.append(digits + count - fraction, fraction);
        } else {
            out.append("0.", 2);
            out.append(fraction - count, '0');
            out.append(digits, count);
        }
        return true;
    }
    // 0.30000000000000004 ends here: even with k 15 the nearest m, 300000000000000, reads back as
    // 0.3.
    return false;
}

}  // namespace

template <class Out>
void write_json_double(Out& out, double d) {
    // JSON has no number for infinity or NaN, and the digit parsing below relies on an exponent
    // being there.
    if (!std::isfinite(d)) {
        write_json_null(out);
        return;
    }
    if (write_short_decimal(out, d)) return;
    // Shortest round-trip digits in scientific form: [-]D[.DDD]e(+|-)XX.
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* p = sci;
    const char* end = r.ptr;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[24];
    int count = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[count++] = *p;
        ++p;
    }
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so a '+' is stepped over first.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);

    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            // Digits before the point: 1e15 has one digit and whole 16, so 15 zeros are added
            // before ".0".
            int whole = exponent + 1;
            if (count <= whole) {
                out.append(digits, count);
                out.append(static_cast<std::size_t>(whole - count), '0');
                out.append(".0", 2);
            } else {
                out.append(digits, whole);
                out.push_back('.');
                out.append(digits + whole, count - whole);
            }
        } else {
            out.append("0.", 2);
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, count);
        }
        return;
    }
    out.push_back(digits[0]);
    if (count > 1) {
        out.push_back('.');
        out.append(digits + 1, count - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    // Written as a plain integer, the exponent loses the zero padding of to_chars: 1e-07 becomes
    // 1e-7.
    write_json_signed(out, exponent < 0 ? -exponent : exponent);
}

template <class Out>
void write_json_string(Out& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Eight bytes at a time while none is below 0x20, '"' or '\\'.
        while (s.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
            std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
            // The xor turns a matching byte into zero, and subtracting one from zero sets its high
            // bit; masking with the inverse drops bytes whose high bit was set already. A quote,
            // 0x22, becomes 0x00, then 0xFF, and is flagged.
            std::uint64_t flagged = ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) |
                                    ((backslash - ones) & ~backslash);
            if (flagged & highs) break;
            i += 8;
        }
        // The word loop can end exactly at the end of the text, where s[i] must not be read.
        if (i == s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            case 0x08: out.append("\\b", 2); break;
            case 0x09: out.append("\\t", 2); break;
            case 0x0A: out.append("\\n", 2); break;
            case 0x0C: out.append("\\f", 2); break;
            case 0x0D: out.append("\\r", 2); break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(esc, 6);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

namespace {

struct ValueWriter {
    std::string& out;
    void operator()(std::nullptr_t) const { write_json_null(out); }
    void operator()(bool b) const { write_json_bool(out, b); }
    void operator()(std::uint64_t u) const { write_json_unsigned(out, u); }
    void operator()(NegativeInt n) const { write_json_signed(out, n.value); }
    void operator()(double d) const { write_json_double(out, d); }
    void operator()(const std::string& s) const { write_json_string(out, s); }
    void operator()(const JsonArray& items) const {
        out.push_back('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out.push_back(',');
            write_json_value(out, items[i]);
        }
        out.push_back(']');
    }
    // Members go out in stored order; nothing here sorts them or looks for repeated keys.
    void operator()(const JsonObject& members) const {
        out.push_back('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i) out.push_back(',');
            write_json_string(out, members[i].key);
            out.push_back(':');
            write_json_value(out, members[i].value);
        }
        out.push_back('}');
    }
};

}  // namespace

void write_json_value(std::string& out, const JsonValue& value) {
    std::visit(ValueWriter{out}, value.storage());
}

// The template bodies are visible only in this source file, so an output type without its
// instantiations here fails to link.
template void write_json_null(std::string&);
template void write_json_bool(std::string&, bool);
template void write_json_unsigned(std::string&, std::uint64_t);
template void write_json_signed(std::string&, std::int64_t);
template void write_json_double(std::string&, double);
template void write_json_string(std::string&, std::string_view);
template void write_json_null(MallocText&);
template void write_json_bool(MallocText&, bool);
template void write_json_signed(MallocText&, std::int64_t);
template void write_json_unsigned(MallocText&, std::uint64_t);
template void write_json_double(MallocText&, double);
template void write_json_string(MallocText&, std::string_view);

std::string compact_text(const JsonValue& value) {
    // Only a string at the top is bare; strings inside an array or object keep their quotes and
    // escapes.
    if (value.is_string()) return value.as_string();
    std::string out;
    write_json_value(out, value);
    return out;
}

}  // namespace brevmark
