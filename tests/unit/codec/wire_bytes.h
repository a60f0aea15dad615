// Small builders for protobuf wire bytes in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace wire {

// Emits seven bits at a time, lowest first, with the high bit set on every byte but the last: 1000
// becomes E8 07, and 0 gives a single 00.
inline std::string varint(std::uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
}

inline std::string key(std::uint32_t field, std::uint32_t wire_type) {
    // Widened before the shift so that a large field number loses no bits. Field 17 with wire type
    // 2 gives 138, or 8A 01.
    return varint((static_cast<std::uint64_t>(field) << 3) | wire_type);
}

inline std::string uint_field(std::uint32_t field, std::uint64_t v) { return key(field, 0) + varint(v); }

inline std::string len_field(std::uint32_t field, const std::string& body) {
    return key(field, 2) + varint(body.size()) + body;
}

// Bytes written as hex pairs, spaces allowed: "08 E8 07".
inline std::string hex(const char* text) {
    std::string out;
    // Setting bit 0x20 folds upper case to lower, so E and e both give 14. Only hex digits are
    // expected.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // Digits must come in unbroken pairs, with spaces only between them.
        out.push_back(static_cast<char>(nibble(p[0]) * 16 + nibble(p[1])));
        p += 2;
    }
    return out;
}

inline std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up still index digits with 0 to 15.
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace wire
