/*
 * Turns JSON text into a JsonValue by letting Boost.JSON's push parser report events to a handler.
 * read_json checks the text as UTF-8, parses it in one call, and takes the finished tree only when
 * there was no error and no text left over. The handler keeps finished values on a stack, from
 * which an array or object gathers its members when it closes. Strings, keys and numbers may come
 * in parts, which are joined before use.
 */
#include "json_reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>

#include "json_tree_stack.h"
#include "utf8.h"

namespace brevmark {
namespace {

namespace json = boost::json;

// Builds a JsonValue from the events of Boost.JSON's push parser.
class TreeBuilder {
public:
    // The parser requires these four limits. The largest size_t leaves sizes unbounded, so only
    // nesting is limited, by max_depth in read_json.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        tree_.close_array(n);
        return true;
    }
    bool on_object_begin(json::error_code&) { return true; }
    // The repeated-key result of close_object is dropped, so {"a":1,"a":2} is accepted and reads
    // as a = 2.
    bool on_object_end(std::size_t n, json::error_code&) {
        tree_.close_object(n);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        text_.add(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        tree_.emplace(std::string(text_.finish(s)));
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        text_.add(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        tree_.push_key(std::string(text_.finish(s)));
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        number_.add(s);
        return true;
    }
    // For "-0" the parser gives i = 0, which has lost the sign, so the sign is taken from the
    // written text.
    bool on_int64(std::int64_t i, json::string_view s, json::error_code&) {
        tree_.push(integer_number(i, number_.finish(s).front() == '-'));
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view s, json::error_code&) {
        // The text is not needed, but finish must still run: parts left in number_ would be put in
        // front of the next number.
        number_.finish(s);
        tree_.emplace(u);
        return true;
    }
    bool on_double(double d, json::string_view s, json::error_code&) {
        tree_.emplace(exact_double(d, number_.finish(s)));
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        tree_.emplace(b);
        return true;
    }
    bool on_null(json::error_code&) {
        tree_.emplace();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    // Call this only after a complete parse, when every container has closed and a single value is
    // left on the stack.
    JsonValue take_result() { return tree_.pop(); }

private:
    JsonTreeStack tree_;
    TextParts text_;
    TextParts number_;
};

}  // namespace

std::string text_position(std::string_view text, std::size_t offset) {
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

JsonReadResult read_json(std::string_view text) {
    JsonReadResult result;
    if (!is_valid_utf8(text)) {
        result.error = "text is not valid UTF-8";
        return result;
    }
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    options.allow_invalid_utf8 = true;  // checked above, faster than per string
    json::basic_parser<TreeBuilder> parser(options);
    json::error_code ec;
    // The false says that no more text follows, so input that stops early, such as "[1,", is an
    // error instead of a pause.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        // The parser stops at the failing byte; its offset is what it consumed.
        result.error = ec.message() + " at " + text_position(text, used);
    } else if (used != text.size()) {
        result.error = "unexpected text after the JSON value at " + text_position(text, used);
    } else {
        result.value = parser.handler().take_result();
    }
    return result;
}

}  // namespace brevmark
