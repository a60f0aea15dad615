// Appending protobuf fields to a byte buffer: a varint key (field number
// times 8 plus wire type), then the value.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brevmark::sparkplug_b {

static_assert(std::endian::native == std::endian::little, "float and double are copied as little-endian bytes");

// Fields written through a pointer into room the caller has made: each
// returns the end of what it wrote. At most 10 bytes per varint.
inline char* write_varint(char* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

// The bytes of v as a varint.
inline int varint_size(std::uint64_t v) { return (std::bit_width(v | 1) + 6) / 7; }

inline char* write_key(char* p, std::uint32_t field, std::uint32_t wire_type) {
    return write_varint(p, (static_cast<std::uint64_t>(field) << 3) | wire_type);
}

inline char* write_uint(char* p, std::uint32_t field, std::uint64_t v) {
    return write_varint(write_key(p, field, 0), v);
}

inline char* write_bool(char* p, std::uint32_t field, bool b) {
    p = write_key(p, field, 0);
    *p++ = b ? 1 : 0;
    return p;
}

inline char* write_float(char* p, std::uint32_t field, float f) {
    p = write_key(p, field, 5);
    std::memcpy(p, &f, 4);
    return p + 4;
}

inline char* write_double(char* p, std::uint32_t field, double d) {
    p = write_key(p, field, 1);
    std::memcpy(p, &d, 8);
    return p + 8;
}

inline char* write_length_delimited(char* p, std::uint32_t field, std::string_view body) {
    p = write_varint(write_key(p, field, 2), body.size());
    if (!body.empty()) std::memcpy(p, body.data(), body.size());
    return p + body.size();
}

// The same appended to a std::string, for the rarer members built apart.
inline void put_varint(std::string& out, std::uint64_t v) {
    char buf[10];
    out.append(buf, static_cast<std::size_t>(write_varint(buf, v) - buf));
}

inline void put_key(std::string& out, std::uint32_t field, std::uint32_t wire_type) {
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | wire_type);
}

// Strings, bytes and nested message bodies.
inline void put_length_delimited(std::string& out, std::uint32_t field, std::string_view body) {
    put_key(out, field, 2);
    put_varint(out, body.size());
    out.append(body.data(), body.size());
}

}  // namespace brevmark::sparkplug_b
