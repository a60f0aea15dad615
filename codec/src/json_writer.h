// Compact JSON text: no whitespace, object members in key order, integers in
// decimal, doubles in their shortest exact form, strings with minimal escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json_value.h"

namespace brevmark {

// Text written into one buffer from malloc, which the C interface hands over
// as it is. Made with the room the text is expected to need; grows only when
// that was too little.
class MallocText {
public:
    explicit MallocText(std::size_t capacity);
    MallocText(const MallocText&) = delete;
    MallocText& operator=(const MallocText&) = delete;
    ~MallocText() { std::free(data_); }

    void push_back(char c) {
        if (size_ == capacity_) grow(1);
        data_[size_++] = c;
    }
    void append(const char* s, std::size_t n) {
        if (capacity_ - size_ < n) grow(n);
        if (n != 0) std::memcpy(data_ + size_, s, n);
        size_ += n;
    }
    void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void append(std::size_t n, char c) {
        if (capacity_ - size_ < n) grow(n);
        std::memset(data_ + size_, c, n);
        size_ += n;
    }

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // The text with a NUL after it; the caller frees it.
    char* release();

private:
    void grow(std::size_t more);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Each writer appends to a std::string or a MallocText.
template <class Out>
void write_json_null(Out& out);
template <class Out>
void write_json_bool(Out& out, bool b);
template <class Out>
void write_json_unsigned(Out& out, std::uint64_t u);
template <class Out>
void write_json_signed(Out& out, std::int64_t i);
// A finite double: plain decimal for a decimal exponent from -5 to 15 (whole
// numbers keep ".0"), otherwise mantissa, "e", sign and exponent. A
// non-finite double is written as null.
template <class Out>
void write_json_double(Out& out, double d);
template <class Out>
void write_json_string(Out& out, std::string_view s);
void write_json_value(std::string& out, const JsonValue& value);

// The compact JSON text of a value, except that a string gives its own text
// without quotes or escapes. This is how non-string values become String
// metrics and cells.
std::string compact_text(const JsonValue& value);

}  // namespace brevmark
