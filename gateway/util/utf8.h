// UTF-8 decoding shared by the JSON reader and writer and the %q quoting.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnel::utf8 {

// Decodes the sequence starting at s[i] into r and returns its length (1 to
// 4), or 0 when it is not valid UTF-8: a stray continuation byte, a
// truncated or overlong sequence, a surrogate or a value above U+10FFFF.
inline std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& r) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        r = b0;
        return 1;
    }
    std::size_t n;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, r = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, r = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, r = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        r = (r << 6) | (b & 0x3F);
    }
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return n;
}

}  // namespace tarnel::utf8
