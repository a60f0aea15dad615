#include "json_reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

namespace brevmark {
namespace {

namespace json = boost::json;

// Builds a JsonValue from the events of Boost.JSON's push parser. Finished
// values wait on a stack until their array or object closes.
class TreeBuilder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit TreeBuilder(int unique_keys_level) : unique_keys_level_(unique_keys_level) {}

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_array_begin(json::error_code&) {
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code&) {
        --depth_;
        JsonArray items;
        items.reserve(n);
        auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
        for (auto it = first; it != values_.end(); ++it) items.push_back(std::move(*it));
        values_.erase(first, values_.end());
        values_.emplace_back(std::move(items));
        return true;
    }

    bool on_object_begin(json::error_code&) {
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code& ec) {
        JsonObject members;
        members.reserve(n);
        auto first_value = values_.end() - static_cast<std::ptrdiff_t>(n);
        auto first_key = keys_.end() - static_cast<std::ptrdiff_t>(n);
        auto key = first_key;
        for (auto it = first_value; it != values_.end(); ++it, ++key) {
            members.push_back(JsonMember{std::move(*key), std::move(*it)});
        }
        values_.erase(first_value, values_.end());
        keys_.erase(first_key, keys_.end());
        bool repeated = normalize_object(members);
        if (repeated && depth_ == unique_keys_level_) {
            duplicate_key_ = true;
            ec = json::error::syntax;
            return false;
        }
        --depth_;
        values_.emplace_back(std::move(members));
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        text_.append(s.data(), s.size());
        values_.emplace_back(std::move(text_));
        text_.clear();
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        text_.append(s.data(), s.size());
        keys_.push_back(std::move(text_));
        text_.clear();
        return true;
    }

    bool on_number_part(json::string_view s, json::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view s, json::error_code&) {
        bool minus = number_.empty() ? (!s.empty() && s[0] == '-') : number_[0] == '-';
        number_.clear();
        if (i == 0 && minus) {
            values_.emplace_back(-0.0);  // -0 is a double
        } else if (i < 0) {
            values_.emplace_back(NegativeInt{i});
        } else {
            values_.emplace_back(static_cast<std::uint64_t>(i));
        }
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        number_.clear();
        values_.emplace_back(u);
        return true;
    }
    bool on_double(double d, json::string_view s, json::error_code&) {
        // Convert the written digits again so the result is the correctly
        // rounded double; out of range keeps the parser's infinity or zero.
        const char* first = s.data();
        const char* last = s.data() + s.size();
        if (!number_.empty()) {
            number_.append(s.data(), s.size());
            first = number_.data();
            last = number_.data() + number_.size();
        }
        double exact = 0;
        auto [ptr, err] = std::from_chars(first, last, exact);
        if (err == std::errc() && ptr == last) d = exact;
        number_.clear();
        values_.emplace_back(d);
        return true;
    }

    bool on_bool(bool b, json::error_code&) {
        values_.emplace_back(b);
        return true;
    }
    bool on_null(json::error_code&) {
        values_.emplace_back(nullptr);
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    JsonValue take_result() { return std::move(values_.back()); }
    bool duplicate_key() const { return duplicate_key_; }

private:
    int unique_keys_level_;
    int depth_ = 0;
    bool duplicate_key_ = false;
    std::vector<JsonValue> values_;
    std::vector<std::string> keys_;
    std::string text_;
    std::string number_;
};

std::string position_of(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

JsonReadResult read_json(std::string_view text, const JsonReadOptions& options) {
    json::parse_options parse_options;
    parse_options.max_depth = kJsonMaxDepth;
    json::basic_parser<TreeBuilder> parser(parse_options, options.unique_keys_level);
    json::error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    JsonReadResult result;
    if (ec) {
        std::string what = parser.handler().duplicate_key() ? "duplicate object key"
                                                            : ec.message();
        // The parser stops at the failing byte; its offset is what it consumed.
        result.error = what + " at " + position_of(text, used);
        return result;
    }
    if (used != text.size()) {
        result.error = "unexpected text after the JSON value at " + position_of(text, used);
        return result;
    }
    result.value = parser.handler().take_result();
    return result;
}

}  // namespace brevmark
