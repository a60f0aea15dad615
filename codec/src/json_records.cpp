#include "json_records.h"

#include <boost/json/basic_parser_impl.hpp>

#include <limits>
#include <vector>

#include "json_reader.h"
#include "json_tree_stack.h"
#include "utf8.h"

namespace brevmark {
namespace {

namespace json = boost::json;

enum class Slot { Name, Alias, Datatype, Value, Other };

// Reads the metrics list event by event. The list is level 1 and its
// elements level 2; values below that are assembled as JsonValue trees.
class MetricsBuilder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    MetricsBuilder(std::string_view input, const std::function<void(MetricJson&)>& sink)
        : input_(input), sink_(sink) {}

    const std::string& problem() const { return problem_; }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_array_begin(json::error_code&) {
        ++depth_;
        if (depth_ == 2) {
            start_element();
            array_element_ = true;
        }
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code& ec) {
        --depth_;
        if (depth_ == 1) {
            if (position_ != 4) return fail(ec, "an array element must hold exactly name, alias, datatype and value");
            return finish_element();
        }
        if (depth_ == 0) return true;
        tree_.close_array(n);
        return depth_ == 2 ? take(tree_.pop(), ec) : true;
    }

    bool on_object_begin(json::error_code& ec) {
        ++depth_;
        if (depth_ == 1) return fail(ec, "the metrics must be a JSON array");
        if (depth_ == 2) {
            start_element();
            array_element_ = false;
        }
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code& ec) {
        --depth_;
        if (depth_ == 1) return finish_element();
        tree_.close_object(n);
        return depth_ == 2 ? take(tree_.pop(), ec) : true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        text_.add(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        std::string_view key = text_.finish(s);
        if (depth_ > 2) {
            tree_.push_key(std::string(key));
            return true;
        }
        return select_slot(key, ec);
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        text_.add(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        std::string_view text = text_.finish(s);
        if (depth_ == 2 && current_slot() == Slot::Name) {
            // Kept as a view: of the input when the text arrived whole, else
            // of a copy that lives until the element closes.
            if (text.data() < input_.data() || text.data() >= input_.data() + input_.size()) {
                name_storage_.assign(text);
                text = name_storage_;
            }
            metric_.name = text;
            if (array_element_) ++position_;
            return true;
        }
        return scalar(JsonValue(std::string(text)), ec);
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        number_.add(s);
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view s, json::error_code& ec) {
        return scalar(integer_number(i, number_.finish(s).front() == '-'), ec);
    }
    bool on_uint64(std::uint64_t u, json::string_view s, json::error_code& ec) {
        number_.finish(s);
        return scalar(JsonValue(u), ec);
    }
    bool on_double(double d, json::string_view s, json::error_code& ec) {
        return scalar(JsonValue(exact_double(d, number_.finish(s))), ec);
    }
    bool on_bool(bool b, json::error_code& ec) { return scalar(JsonValue(b), ec); }
    bool on_null(json::error_code& ec) { return scalar(JsonValue(), ec); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    bool fail(json::error_code& ec, std::string problem) {
        problem_ = std::move(problem);
        ec = json::error::syntax;
        return false;
    }

    void start_element() {
        metric_.name.reset();
        metric_.alias.reset();
        metric_.datatype.reset();
        metric_.value.reset();
        seen_ = 0;
        other_keys_.clear();
        position_ = 0;
    }

    bool finish_element() {
        sink_(metric_);
        ++index_;
        return true;
    }

    bool select_slot(std::string_view key, json::error_code& ec) {
        unsigned bit = 0;
        if (key == "name") slot_ = Slot::Name, bit = 1;
        else if (key == "alias") slot_ = Slot::Alias, bit = 2;
        else if (key == "datatype") slot_ = Slot::Datatype, bit = 4;
        else if (key == "value") slot_ = Slot::Value, bit = 8;
        else slot_ = Slot::Other;
        bool repeated;
        if (bit) {
            repeated = seen_ & bit;
            seen_ |= bit;
        } else {
            repeated = false;
            for (const std::string& k : other_keys_) repeated = repeated || k == key;
            if (!repeated) other_keys_.emplace_back(key);
        }
        if (repeated) return fail(ec, "metric " + std::to_string(index_) + ": key \"" + std::string(key) + "\" given twice");
        return true;
    }

    Slot current_slot() const {
        static constexpr Slot order[] = {Slot::Name, Slot::Alias, Slot::Datatype, Slot::Value};
        if (!array_element_) return slot_;
        return position_ < 4 ? order[position_] : Slot::Other;
    }

    bool scalar(JsonValue&& v, json::error_code& ec) {
        if (depth_ > 2) {
            tree_.push(std::move(v));
            return true;
        }
        if (depth_ == 0) return fail(ec, "the metrics must be a JSON array");
        if (depth_ == 1) return fail(ec, "metric " + std::to_string(index_) + ": must be an object or an array");
        return take(std::move(v), ec);
    }

    // A finished member (object form) or item (array form) of the element.
    bool take(JsonValue&& v, json::error_code& ec) {
        if (array_element_) {
            static constexpr Slot order[] = {Slot::Name, Slot::Alias, Slot::Datatype, Slot::Value};
            if (position_ >= 4) {
                return fail(ec, "an array element must hold exactly name, alias, datatype and value");
            }
            slot_ = order[position_++];
        }
        std::string problem;
        switch (slot_) {
            case Slot::Name:
                // Strings are taken in on_string.
                if (!v.is_null()) problem = "name must be a string or null";
                break;
            case Slot::Alias:
                if (v.is_unsigned()) metric_.alias = v.as_unsigned();
                else if (!v.is_null()) problem = "alias must be an integer from 0 to 18446744073709551615 or null";
                break;
            case Slot::Datatype:
                if (v.is_unsigned() && v.as_unsigned() <= std::numeric_limits<std::uint32_t>::max()) {
                    metric_.datatype = static_cast<std::uint32_t>(v.as_unsigned());
                } else if (!v.is_null()) {
                    problem = "datatype must be an integer from 0 to 4294967295 or null";
                }
                break;
            case Slot::Value:
                if (!v.is_null()) metric_.value = std::move(v);
                break;
            case Slot::Other:
                break;
        }
        if (!problem.empty()) return fail(ec, "metric " + std::to_string(index_) + ": " + problem);
        return true;
    }

    std::string_view input_;
    const std::function<void(MetricJson&)>& sink_;
    std::string name_storage_;
    int depth_ = 0;
    std::size_t index_ = 0;
    MetricJson metric_;
    bool array_element_ = false;
    int position_ = 0;
    unsigned seen_ = 0;
    std::vector<std::string> other_keys_;
    Slot slot_ = Slot::Other;
    JsonTreeStack tree_;
    TextParts text_;
    TextParts number_;
    std::string problem_;
};

}  // namespace

std::string read_metrics_json(std::string_view text, const std::function<void(MetricJson&)>& sink) {
    if (!is_valid_utf8(text)) return "text is not valid UTF-8";
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    options.allow_invalid_utf8 = true;  // checked above, faster than per string
    json::basic_parser<MetricsBuilder> parser(options, text, sink);
    json::error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        const std::string& problem = parser.handler().problem();
        return (problem.empty() ? ec.message() : problem) + " at " + text_position(text, used);
    }
    if (used != text.size()) return "unexpected text after the metrics array at " + text_position(text, used);
    return {};
}

}  // namespace brevmark
