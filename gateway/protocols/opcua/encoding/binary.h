// The primitive layer of the OPC UA binary encoding: little-endian integers
// and IEEE floats, Boolean as one byte, String and ByteString as an Int32
// length (-1 for null) followed by the bytes. Writer appends to a buffer it
// refers to; Reader walks a span and never reads or allocates past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnel::opcua {

class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i8(std::int8_t v) { u8(static_cast<std::uint8_t>(v)); }
    void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f32(float v);
    void f64(double v);
    void boolean(bool v) { u8(v ? 1 : 0); }

    // Int32 length then the bytes; a null string is the length -1.
    void string(const std::optional<std::string>& s);
    void string(std::string_view s);
    void string(const std::string& s) { string(std::string_view(s)); }
    void string(const char* s) { string(std::string_view(s)); }

    // Raw bytes, no length.
    void bytes(std::span<const std::uint8_t> b);

    std::size_t size() const { return out_.size(); }
    // Overwrites four bytes written earlier at offset `at` (a length known
    // only once what follows is written).
    void patchU32(std::size_t at, std::uint32_t v);

private:
    std::vector<std::uint8_t>& out_;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    Error u8(std::uint8_t& out);
    Error u16(std::uint16_t& out);
    Error u32(std::uint32_t& out);
    Error u64(std::uint64_t& out);
    Error i8(std::int8_t& out);
    Error i16(std::int16_t& out);
    Error i32(std::int32_t& out);
    Error i64(std::int64_t& out);
    Error f32(float& out);
    Error f64(double& out);
    // Any non-zero byte is true.
    Error boolean(bool& out);

    // Int32 length then the bytes; -1 gives nullopt. Other negative
    // lengths and lengths beyond what remains are refused.
    Error string(std::optional<std::string>& out);

    // The next n bytes, viewed in place.
    Error raw(std::size_t n, std::span<const std::uint8_t>& out);

    // An Int32 array length: -1 (a null array) or a count of elements of
    // at least `minElementSize` bytes each that can fit in what remains.
    Error arrayLength(std::int32_t& out, std::size_t minElementSize = 1);

    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }

private:
    Error take(std::size_t n, const std::uint8_t*& p);
    template <typename T>
    Error fixed(T& out);

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Decode error texts shared by the codecs; all begin "opcua: ".
namespace decode_error {
Error endOfData();
Error badLength(std::int64_t length);
Error lengthBeyondData(std::int64_t length, std::size_t left);
}  // namespace decode_error

}  // namespace tarnel::opcua
