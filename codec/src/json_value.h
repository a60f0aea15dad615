// The library's in-memory JSON value: null, boolean, three kinds of number,
// string, array, and object. An object holds one member per key, sorted in
// ascending byte order of the keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brevmark {

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;
// Sorted by key, keys unique.
using JsonObject = std::vector<JsonMember>;

// A number written without fraction or exponent, -9223372036854775808 to -1.
struct NegativeInt {
    std::int64_t value;
    bool operator==(const NegativeInt&) const = default;
};

class JsonValue {
public:
    using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, NegativeInt, double,
                                 std::string, JsonArray, JsonObject>;

    // Defined below, once JsonMember is complete.
    JsonValue();
    JsonValue(std::nullptr_t);
    JsonValue(bool b);
    JsonValue(std::uint64_t u);
    JsonValue(NegativeInt n);
    JsonValue(double d);
    JsonValue(std::string s);
    JsonValue(JsonArray a);
    JsonValue(JsonObject o);

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_unsigned() const { return std::holds_alternative<std::uint64_t>(v_); }
    bool is_negative() const { return std::holds_alternative<NegativeInt>(v_); }
    bool is_integer() const { return is_unsigned() || is_negative(); }
    bool is_double() const { return std::holds_alternative<double>(v_); }
    bool is_number() const { return is_integer() || is_double(); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool is_array() const { return std::holds_alternative<JsonArray>(v_); }
    bool is_object() const { return std::holds_alternative<JsonObject>(v_); }

    bool as_bool() const { return std::get<bool>(v_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
    std::int64_t as_negative() const { return std::get<NegativeInt>(v_).value; }
    double as_double() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
    const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
    JsonArray& as_array() { return std::get<JsonArray>(v_); }
    JsonObject& as_object() { return std::get<JsonObject>(v_); }

    // Any number as a double: integers are rounded to the nearest double.
    double number_as_double() const;

    // The member under key, or nullptr (objects only).
    const JsonValue* find(std::string_view key) const;

    const Storage& storage() const { return v_; }
    bool operator==(const JsonValue& other) const;

private:
    Storage v_;
};

struct JsonMember {
    std::string key;
    JsonValue value;
    bool operator==(const JsonMember&) const = default;
};

inline JsonValue::JsonValue() : v_(nullptr) {}
inline JsonValue::JsonValue(std::nullptr_t) : v_(nullptr) {}
inline JsonValue::JsonValue(bool b) : v_(b) {}
inline JsonValue::JsonValue(std::uint64_t u) : v_(u) {}
inline JsonValue::JsonValue(NegativeInt n) : v_(n) {}
inline JsonValue::JsonValue(double d) : v_(d) {}
inline JsonValue::JsonValue(std::string s) : v_(std::move(s)) {}
inline JsonValue::JsonValue(JsonArray a) : v_(std::move(a)) {}
inline JsonValue::JsonValue(JsonObject o) : v_(std::move(o)) {}

// Sorts members by key; of members sharing a key only the last one given is
// kept. Returns true when a key was repeated.
bool normalize_object(JsonObject& members);

}  // namespace brevmark
