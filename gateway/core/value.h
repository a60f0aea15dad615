// The dynamic value that travels between the HTTP records and the drivers:
// nothing, a boolean, an integer, a number, a text, a list or a map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tarnel {

struct Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;  // keys in byte order, as written out

// JSON-shaped value. Numbers decoded from requests always arrive as double;
// drivers answer integers as int64 (or uint64 for unsigned 64-bit reads).
struct Value {
    using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                                 std::string, ValueList, ValueMap>;
    Storage v;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v(b) {}
    Value(std::int64_t i) : v(i) {}
    Value(int i) : v(std::int64_t{i}) {}
    Value(std::uint64_t u) : v(u) {}
    Value(double d) : v(d) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(ValueList l) : v(std::move(l)) {}
    Value(ValueMap m) : v(std::move(m)) {}

    bool isNull() const noexcept { return std::holds_alternative<std::monostate>(v); }
    template <class T> bool is() const noexcept { return std::holds_alternative<T>(v); }
    template <class T> const T& get() const { return std::get<T>(v); }
    template <class T> const T* getIf() const noexcept { return std::get_if<T>(&v); }

    friend bool operator==(const Value&, const Value&) = default;
};

}  // namespace tarnel
