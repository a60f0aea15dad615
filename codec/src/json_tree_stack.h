// Assembles JsonValue trees from parse events: finished values wait on a
// stack until the array or object holding them closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_value.h"

namespace brevmark {

class JsonTreeStack {
public:
    void push(JsonValue&& value) { values_.push_back(std::move(value)); }
    // Builds the value in place.
    template <class... Args>
    void emplace(Args&&... args) {
        values_.emplace_back(std::forward<Args>(args)...);
    }
    void push_key(std::string key) { keys_.push_back(std::move(key)); }

    // Replace the last n values by an array of them.
    void close_array(std::size_t n);
    // Replace the last n values and keys by an object of them (sorted, last
    // repeated key winning). Returns true when a key was repeated.
    bool close_object(std::size_t n);

    JsonValue pop() {
        JsonValue v = std::move(values_.back());
        values_.pop_back();
        return v;
    }

private:
    std::vector<JsonValue> values_;
    std::vector<std::string> keys_;
};

// Collects a text that the parser may hand over in several parts. When the
// text arrives whole, it is used in place without a copy.
class TextParts {
public:
    void add(std::string_view part) { buffer_.append(part.data(), part.size()); }
    // The whole text given its last part; valid until the next call.
    std::string_view finish(std::string_view last) {
        if (buffer_.empty()) return last;
        return join(last);
    }

private:
    // The rare case of a text in parts, kept out of the callers' code.
    std::string_view join(std::string_view last);

    std::string buffer_;
    std::string done_;
};

}  // namespace brevmark

namespace brevmark {

// A number the parser read as a 64-bit signed integer: unsigned when not
// negative, a negative integer below 0, and the double -0.0 for "-0".
JsonValue integer_number(std::int64_t value, bool written_negative);

// The correctly rounded double of the written number; when it is out of the
// double range, the parser's own value (an infinity or zero).
double exact_double(double parsed, std::string_view written);

// The correctly rounded double of a written JSON number into out; false when
// it is out of the double range.
bool correctly_rounded_double(std::string_view written, double& out);

}  // namespace brevmark
