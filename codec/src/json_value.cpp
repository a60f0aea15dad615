/*
 * Implements lookup, comparison and key ordering for JsonValue. normalize_object sets up the
 * sorted, unique keys that find relies on for its binary search, so an object's members must pass
 * through it, or already be in that form, before a lookup.
 */
#include "json_value.h"

#include <algorithm>
#include <cmath>

namespace brevmark {

// Integers beyond 2^53 may lose their last digits: 9007199254740993 becomes 9007199254740992. A
// value that is not a number throws std::bad_variant_access from as_double.
double JsonValue::number_as_double() const {
    if (is_unsigned()) return static_cast<double>(as_unsigned());
    if (is_negative()) return static_cast<double>(as_negative());
    return as_double();
}

const JsonValue* JsonValue::find(std::string_view key) const {
    const JsonObject& members = as_object();
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const JsonMember& m, std::string_view k) { return m.key < k; });
    // lower_bound gives the first key not less than the one sought, which may be a different key.
    // The pointer returned below points into this object and lasts only while its members stay in
    // place.
    if (it == members.end() || it->key != key) return nullptr;
    return &it->value;
}

bool JsonValue::operator==(const JsonValue& other) const {
    if (is_double() && other.is_double()) {
        // Bitwise, so that -0.0 and 0.0 stay apart.
        double a = as_double(), b = other.as_double();
        // Two NaNs count as equal here, unlike with the built-in ==.
        return a == b ? std::signbit(a) == std::signbit(b) : (a != a && b != b);
    }
    // Different kinds of number are unequal, so unsigned 1 does not match the double 1.0. Nested
    // values come back through this operator.
    return v_ == other.v_;
}

// For b=1, a=2, b=3 the stable sort gives a=2, b=1, b=3; the pass after it drops b=1 and returns
// true. An unstable sort could keep the wrong b.
bool normalize_object(JsonObject& members) {
    if (members.size() < 2) return false;
    auto by_key = [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; };
    if (members.size() <= 16) {
        // Insertion sort: stable, and without the buffer stable_sort takes.
        for (std::size_t i = 1; i < members.size(); ++i) {
            if (!by_key(members[i], members[i - 1])) continue;
            JsonMember moving = std::move(members[i]);
            std::size_t j = i;
            for (; j > 0 && by_key(moving, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
            members[j] = std::move(moving);
        }
    } else {
        std::stable_sort(members.begin(), members.end(), by_key);
    }
    bool repeated = false;
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) {
            repeated = true;  // a later member with the same key wins
            continue;
        }
        // The test avoids moving a member onto itself, which could lose its content.
        if (out != i) members[out] = std::move(members[i]);
        ++out;
    }
    members.resize(out);
    return repeated;
}

}  // namespace brevmark
