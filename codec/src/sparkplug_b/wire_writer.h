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

inline void put_varint(std::string& out, std::uint64_t v) {
    char buf[10];
    int n = 0;
    while (v >= 0x80) {
        buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    out.append(buf, static_cast<std::size_t>(n));
}

inline void put_key(std::string& out, std::uint32_t field, std::uint32_t wire_type) {
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | wire_type);
}

inline void put_uint(std::string& out, std::uint32_t field, std::uint64_t v) {
    put_key(out, field, 0);
    put_varint(out, v);
}

inline void put_bool(std::string& out, std::uint32_t field, bool b) {
    put_key(out, field, 0);
    out.push_back(b ? 1 : 0);
}

inline void put_float(std::string& out, std::uint32_t field, float f) {
    put_key(out, field, 5);
    char buf[4];
    std::memcpy(buf, &f, 4);
    out.append(buf, 4);
}

inline void put_double(std::string& out, std::uint32_t field, double d) {
    put_key(out, field, 1);
    char buf[8];
    std::memcpy(buf, &d, 8);
    out.append(buf, 8);
}

// Strings, bytes and nested message bodies.
inline void put_length_delimited(std::string& out, std::uint32_t field, std::string_view body) {
    put_key(out, field, 2);
    put_varint(out, body.size());
    out.append(body.data(), body.size());
}

// The same fields written through a pointer into room the caller has made:
// each returns the end of what it wrote. At most 10 bytes per varint.
inline char* write_varint(char* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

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

}  // namespace brevmark::sparkplug_b
