#include "json_tree_stack.h"

#include <charconv>
#include <system_error>

namespace brevmark {

void JsonTreeStack::close_array(std::size_t n) {
    JsonArray items;
    items.reserve(n);
    auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = first; it != values_.end(); ++it) items.push_back(std::move(*it));
    values_.erase(first, values_.end());
    values_.emplace_back(std::move(items));
}

bool JsonTreeStack::close_object(std::size_t n) {
    JsonObject members;
    members.reserve(n);
    auto first_value = values_.end() - static_cast<std::ptrdiff_t>(n);
    auto key = keys_.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = first_value; it != values_.end(); ++it, ++key) {
        members.push_back(JsonMember{std::move(*key), std::move(*it)});
    }
    values_.erase(first_value, values_.end());
    keys_.erase(keys_.end() - static_cast<std::ptrdiff_t>(n), keys_.end());
    bool repeated = normalize_object(members);
    values_.emplace_back(std::move(members));
    return repeated;
}

}  // namespace brevmark

namespace brevmark {

JsonValue integer_number(std::int64_t value, bool written_negative) {
    if (value == 0 && written_negative) return JsonValue(-0.0);
    if (value < 0) return JsonValue(NegativeInt{value});
    return JsonValue(static_cast<std::uint64_t>(value));
}

double exact_double(double parsed, std::string_view written) {
    double exact = 0;
    auto [ptr, err] = std::from_chars(written.data(), written.data() + written.size(), exact);
    if (err == std::errc() && ptr == written.data() + written.size()) return exact;
    return parsed;
}

}  // namespace brevmark
