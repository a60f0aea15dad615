/*
 * Writes and reads the little-endian primitives of the binary encoding. The writer appends to a
 * vector owned by its caller; the reader moves a position through a span and checks what is left
 * before each access. Floats go through the integers of the same width, and strings carry a signed
 * 32-bit length in front, where -1 stands for null. Read errors are returned at once, so a caller
 * stops at the first one.
 */
#include "protocols/opcua/encoding/binary.h"

#include <bit>
#include <type_traits>

#include <fmt/format.h>

namespace tarnel::opcua {

namespace decode_error {
Error endOfData() { return Error::failure("opcua: decoding: unexpected end of data"); }
Error badLength(std::int64_t length) { return Error::failure(fmt::format("opcua: decoding: invalid length {}", length)); }
Error lengthBeyondData(std::int64_t length, std::size_t left) {
    return Error::failure(fmt::format("opcua: decoding: length {} exceeds the {} bytes left", length, left));
}
}  // namespace decode_error

namespace {
template <typename U>
void putLe(std::vector<std::uint8_t>& out, U v) {
    // Lowest byte first, whatever the host's byte order: 0x12345678 is written as 78 56 34 12.
    for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
template <typename U>
U getLe(const std::uint8_t* p) {
    U v = 0;
    // Narrow types are promoted to int by the shift and the or, hence the casts back to U.
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v | static_cast<U>(p[i]) << (8 * i));
    return v;
}
}  // namespace

void Writer::u16(std::uint16_t v) { putLe(out_, v); }
void Writer::u32(std::uint32_t v) { putLe(out_, v); }
void Writer::u64(std::uint64_t v) { putLe(out_, v); }
void Writer::f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
void Writer::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

void Writer::string(const std::optional<std::string>& s) {
    if (!s) {
        // Null is length -1 with no bytes after it, distinct from an empty string, which is length
        // 0.
        i32(-1);
        return;
    }
    string(std::string_view(*s));
}

void Writer::string(std::string_view s) {
    i32(static_cast<std::int32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

void Writer::patchU32(std::size_t at, std::uint32_t v) {
    // Overwrites in place and does not grow the vector; at() throws if the four bytes are not
    // already there.
    for (std::size_t i = 0; i < 4; ++i) out_.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

Error Reader::take(std::size_t n, const std::uint8_t*& p) {
    // Compares with what is left instead of adding `n` to the position, a sum that a huge `n`
    // could wrap round.
    if (n > remaining()) return decode_error::endOfData();
    p = data_.data() + pos_;
    pos_ += n;
    return {};
}

template <typename T>
Error Reader::fixed(T& out) {
    const std::uint8_t* p = nullptr;
    if (Error e = take(sizeof(T), p)) return e;
    // Assembled unsigned, then cast to keep the bits: FF FF FF FF read as a signed 32-bit value is
    // -1.
    out = static_cast<T>(getLe<std::make_unsigned_t<T>>(p));
    return {};
}

Error Reader::u8(std::uint8_t& out) { return fixed(out); }
Error Reader::u16(std::uint16_t& out) { return fixed(out); }
Error Reader::u32(std::uint32_t& out) { return fixed(out); }
Error Reader::u64(std::uint64_t& out) { return fixed(out); }
Error Reader::i8(std::int8_t& out) { return fixed(out); }
Error Reader::i16(std::int16_t& out) { return fixed(out); }
Error Reader::i32(std::int32_t& out) { return fixed(out); }
Error Reader::i64(std::int64_t& out) { return fixed(out); }

Error Reader::f32(float& out) {
    std::uint32_t v = 0;
    if (Error e = u32(v)) return e;
    out = std::bit_cast<float>(v);
    return {};
}

Error Reader::f64(double& out) {
    std::uint64_t v = 0;
    if (Error e = u64(v)) return e;
    out = std::bit_cast<double>(v);
    return {};
}

Error Reader::boolean(bool& out) {
    std::uint8_t v = 0;
    if (Error e = u8(v)) return e;
    // Any non-zero byte counts as true.
    out = v != 0;
    return {};
}

Error Reader::string(std::optional<std::string>& out) {
    std::int32_t n = 0;
    if (Error e = i32(n)) return e;
    if (n == -1) {
        out.reset();
        return {};
    }
    if (n < 0) return decode_error::badLength(n);
    // Checked before the copy, so a false length cannot cause a large allocation. `n` is not
    // negative here, so the cast keeps its value.
    if (static_cast<std::size_t>(n) > remaining()) return decode_error::lengthBeyondData(n, remaining());
    const auto* p = reinterpret_cast<const char*>(data_.data() + pos_);
    out.emplace(p, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return {};
}

Error Reader::raw(std::size_t n, std::span<const std::uint8_t>& out) {
    const std::uint8_t* p = nullptr;
    if (Error e = take(n, p)) return e;
    // A view into the reader's data, not a copy; it is valid only as long as the underlying
    // buffer.
    out = std::span<const std::uint8_t>(p, n);
    return {};
}

// Reads an array's element count and passes -1 on to the caller, who must handle a null array
// before using it as a size.
Error Reader::arrayLength(std::int32_t& out, std::size_t minElementSize) {
    std::int32_t n = 0;
    if (Error e = i32(n)) return e;
    if (n < -1) return decode_error::badLength(n);
    // Refuses counts the remaining bytes cannot hold, before a caller reserves room for them. With
    // 20 bytes left and elements of at least 8, 20 / 8 = 2, so a count of 3 fails. Dividing avoids
    // the overflow a multiplication could have, and a minimum of 0 is taken as 1.
    if (n > 0 && static_cast<std::size_t>(n) > remaining() / (minElementSize == 0 ? 1 : minElementSize))
        return decode_error::lengthBeyondData(n, remaining());
    out = n;
    return {};
}

}  // namespace tarnel::opcua
