// read_metrics_json: Boost.JSON's parser drives a builder that keeps the
// element being read and assembles deeper values as JsonValue trees.
#include "metrics_json_reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "json_reader.h"
#include "json_tree_stack.h"
#include "core/metrics/property_set.h"
#include "metric_slots.h"
#include "utf8.h"

namespace brevmark {
namespace {

namespace json = boost::json;

// Reads the metrics list event by event. The list is level 1 and its
// elements level 2; values below that are assembled as JsonValue trees.
class MetricsBuilder {
public:
    // The parser requires these limits of its handler. The largest size_t switches them off in
    // effect, leaving nesting depth as the limit set through the parse options.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // The input must be the very text the parser reads, as on_string compares addresses with it.
    // The sink is held by reference and must outlive the builder.
    MetricsBuilder(std::string_view input, const std::function<void(MetricJson&)>& sink, MetricKeys keys)
        : input_(input), sink_(sink), keys_(keys) {}

    const std::string& problem() const { return problem_; }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    // Nothing goes onto tree_ when a container opens; it is assembled on closing, when its number
    // of parts is known.
    bool on_array_begin(json::error_code&) {
        ++depth_;
        if (depth_ == 2) {
            start_element();
            array_element_ = true;
        }
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code& ec) {
        // After the decrement, depth_ is the level of what encloses the closed array: 0 for the
        // list itself, 1 for an element, 2 or more for a value within an element.
        --depth_;
        if (depth_ == 1) {
            // A fifth item has already failed in next_item, so this catches elements that are too
            // short, [] included.
            if (position_ != 4) return fail(ec, "an array element must hold exactly name, alias, datatype and value");
            return finish_element();
        }
        if (depth_ == 0) return true;
        tree_.close_array(n);
        // A value directly inside the element is complete and goes to its slot; a deeper one stays
        // on tree_ as a part of its parent.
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
        // Any key may be absent in the object form, so {} hands over a metric with no field set.
        if (depth_ == 1) return finish_element();
        tree_.close_object(n);
        return depth_ == 2 ? take(tree_.pop(), ec) : true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        // The parser may deliver one text in several parts, for instance around an escape. Keys
        // and strings can share text_, because one is finished before the next begins.
        text_.add(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        std::string_view key = text_.finish(s);
        // Below the element a key belongs to a nested object; at level 2 it decides where the next
        // value goes.
        if (depth_ > 2) return push_key(key);
        return select_slot(key, ec);
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        text_.add(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        std::string_view text = text_.finish(s);
        if (depth_ == 2 && current_slot() == MetricSlot::Name) {
            // Kept as a view: of the input when the text arrived whole, else
            // of a copy that lives until the element closes.
            if (text.data() < input_.data() || text.data() >= input_.data() + input_.size()) {
                name_storage_.assign(text);
                text = name_storage_;
            }
            metric_.name = text;
            // Names given as strings bypass take(), so the step that next_item would make is made
            // here.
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
        // An int64 cannot tell -0 from 0, so the sign is read from the number as written.
        bool written_negative = number_.finish(s).front() == '-';
        // Zero is left to the other path together with the negatives, since it may have been
        // written as -0.
        if (depth_ == 2 && i > 0) return take_unsigned(static_cast<std::uint64_t>(i), ec);
        return other_integer(i, written_negative, ec);
    }
    [[gnu::noinline]] bool other_integer(std::int64_t i, bool written_negative, json::error_code& ec) {
        return scalar(integer_number(i, written_negative), ec);
    }
    // Called for integers above the int64 range, up to 18446744073709551615.
    bool on_uint64(std::uint64_t u, json::string_view s, json::error_code& ec) {
        number_.finish(s);
        if (depth_ == 2) return take_unsigned(u, ec);
        return scalar(JsonValue(u), ec);
    }
    bool on_double(double d, json::string_view s, json::error_code& ec) {
        // The parser's default conversion may miss the nearest double slightly, so the written
        // digits go along with d.
        return scalar(JsonValue(exact_double(d, number_.finish(s))), ec);
    }
    bool on_bool(bool b, json::error_code& ec) { return scalar(JsonValue(b), ec); }
    bool on_null(json::error_code& ec) { return scalar(JsonValue(), ec); }
    // The parser requires the comment handlers, but comments stay disabled in the options, so a
    // comment in the text is a syntax error.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // The paths below marked noinline are rare; kept out of line, they leave
    // the common event handlers short.
    [[gnu::noinline]] bool push_key(std::string_view key) {
        tree_.push_key(std::string(key));
        return true;
    }

    // index_ counts finished elements, so the first metric is reported as metric 0.
    [[gnu::noinline]] bool fail_metric(json::error_code& ec, std::string_view problem) {
        return fail(ec, "metric " + std::to_string(index_) + ": " + std::string(problem));
    }

    [[gnu::noinline]] bool fail(json::error_code& ec, std::string problem) {
        problem_ = std::move(problem);
        // Setting ec and returning false stops the parser. The code itself is only a signal, as
        // read_metrics_json reports problem_ instead of its message.
        ec = json::error::syntax;
        return false;
    }

    // One metric_ serves all elements, so a field left out here would carry over into the next
    // metric. slot_ and extra_ need no reset: on_key sets them before a member's value arrives,
    // and the array form sets slot_ for each item and never reaches Other.
    void start_element() {
        metric_.name.reset();
        metric_.alias.reset();
        metric_.datatype.reset();
        metric_.value.reset();
        metric_.timestamp.reset();
        metric_.is_historical.reset();
        metric_.is_transient.reset();
        metric_.properties.reset();
        seen_ = 0;
        other_keys_.clear();
        position_ = 0;
    }

    bool finish_element() {
        // The sink gets the builder's own metric, whose name is a view, so what it wants to keep
        // must be moved or copied out before it returns.
        sink_(metric_);
        ++index_;
        return true;
    }

    bool select_slot(std::string_view key, json::error_code& ec) {
        slot_ = metric_slot_of(key);
        if (slot_ == MetricSlot::Other) return select_other(key, ec);
        // One bit for each of the four keys: alias is slot 1 and has bit 2, so a second "alias"
        // finds that bit set and is refused.
        unsigned bit = 1u << static_cast<unsigned>(slot_);
        if (seen_ & bit) return fail_repeated(key, ec);
        seen_ |= bit;
        return true;
    }

    [[gnu::noinline]] bool select_other(std::string_view key, json::error_code& ec) {
        // With MetricKeys::Four even "timestamp" becomes None, and its value is then dropped.
        extra_ = keys_ == MetricKeys::Extended ? metric_extra_of(key) : MetricExtra::None;
        // Ignored keys are remembered as well, since a repeated key rejects the text whether or
        // not its value is used.
        for (const std::string& k : other_keys_) {
            if (k == key) return fail_repeated(key, ec);
        }
        other_keys_.emplace_back(key);
        return true;
    }

    [[gnu::noinline]] bool fail_repeated(std::string_view key, json::error_code& ec) {
        return fail(ec, "metric " + std::to_string(index_) + ": key \"" + std::string(key) + "\" given twice");
    }

    // Looks at the coming item's slot without moving on. Past the fourth item it gives Other, so a
    // surplus string takes the usual way to next_item and fails there.
    MetricSlot current_slot() const {
        if (!array_element_) return slot_;
        return position_ < 4 ? kMetricArrayOrder[position_] : MetricSlot::Other;
    }

    // Sends a scalar where its depth says: into the tree below an element, to a slot within one,
    // or to an error where only the list or an element may stand.
    bool scalar(JsonValue&& v, json::error_code& ec) {
        if (depth_ > 2) {
            tree_.push(std::move(v));
            return true;
        }
        if (depth_ == 0) return fail(ec, "the metrics must be a JSON array");
        if (depth_ == 1) return fail(ec, "metric " + std::to_string(index_) + ": must be an object or an array");
        return take(std::move(v), ec);
    }

    // Moves to the slot of the next item in the array form.
    bool next_item(json::error_code& ec) {
        // In the object form the key has already set slot_, so only the array form moves on.
        if (array_element_) {
            if (position_ >= 4) {
                return fail(ec, "an array element must hold exactly name, alias, datatype and value");
            }
            slot_ = kMetricArrayOrder[position_++];
        }
        return true;
    }

    // take() for a number read as unsigned, without a JsonValue on the way.
    bool take_unsigned(std::uint64_t u, json::error_code& ec) {
        if (!next_item(ec)) return false;
        switch (slot_) {
            case MetricSlot::Alias:
                metric_.alias = u;
                return true;
            case MetricSlot::Datatype:
                if (u > std::numeric_limits<std::uint32_t>::max()) {
                    return fail_metric(ec, "datatype must be an integer from 0 to 4294967295 or null");
                }
                metric_.datatype = static_cast<std::uint32_t>(u);
                return true;
            case MetricSlot::Value:
                metric_.value.emplace(u);
                return true;
            case MetricSlot::Name:
                return fail_metric(ec, "name must be a string or null");
            case MetricSlot::Other:
                // A value under an ignored key ends here without effect.
                if (extra_ != MetricExtra::None) return take_extra(JsonValue(u), ec);
                break;
        }
        return true;
    }

    // The value of an extra key: a timestamp that is not an unsigned
    // integer and flags that are not booleans are left out; properties must
    // be null or an object of property objects.
    [[gnu::noinline]] bool take_extra(JsonValue&& v, json::error_code& ec) {
        switch (extra_) {
            case MetricExtra::Timestamp:
                if (v.is_unsigned()) metric_.timestamp = v.as_unsigned();
                break;
            case MetricExtra::IsHistorical:
                if (v.is_bool()) metric_.is_historical = v.as_bool();
                break;
            case MetricExtra::IsTransient:
                if (v.is_bool()) metric_.is_transient = v.as_bool();
                break;
            case MetricExtra::Properties: {
                // A null counts as absent and leaves the field unset.
                if (v.is_null()) break;
                std::string problem = property_set_problem(v);
                if (!problem.empty()) return fail_metric(ec, problem);
                // Moved only after the check, which reads the whole tree.
                metric_.properties.emplace(std::move(v));
                break;
            }
            case MetricExtra::None:
                break;
        }
        return true;
    }

    // A finished member (object form) or item (array form) of the element.
    bool take(JsonValue&& v, json::error_code& ec) {
        // Comes before the switch, because in the array form slot_ still names the previous item
        // until this call.
        if (!next_item(ec)) return false;
        const char* problem = nullptr;
        switch (slot_) {
            case MetricSlot::Name:
                // Strings are taken in on_string.
                if (!v.is_null()) problem = "name must be a string or null";
                break;
            case MetricSlot::Alias:
                // Negative numbers, fractions and other types are errors, while null leaves the
                // field unset as if the key were missing.
                if (v.is_unsigned()) metric_.alias = v.as_unsigned();
                else if (!v.is_null()) problem = "alias must be an integer from 0 to 18446744073709551615 or null";
                break;
            case MetricSlot::Datatype:
                if (v.is_unsigned() && v.as_unsigned() <= std::numeric_limits<std::uint32_t>::max()) {
                    metric_.datatype = static_cast<std::uint32_t>(v.as_unsigned());
                } else if (!v.is_null()) {
                    problem = "datatype must be an integer from 0 to 4294967295 or null";
                }
                break;
            case MetricSlot::Value:
                // A null value is not stored, so the sink sees the same as for a metric without a
                // value.
                if (!v.is_null()) metric_.value.emplace(std::move(v));
                break;
            case MetricSlot::Other:
                if (extra_ != MetricExtra::None) return take_extra(std::move(v), ec);
                break;
        }
        if (problem != nullptr) return fail_metric(ec, problem);
        return true;
    }

    std::string_view input_;
    const std::function<void(MetricJson&)>& sink_;
    MetricKeys keys_;
    MetricExtra extra_ = MetricExtra::None;
    std::string name_storage_;
    // Open containers around the current event: 1 inside the list, 2 inside an element, more
    // inside a nested value.
    int depth_ = 0;
    std::size_t index_ = 0;
    MetricJson metric_;
    bool array_element_ = false;
    // Items of the current array element taken so far, 0 to 4; stays 0 in the object form.
    int position_ = 0;
    unsigned seen_ = 0;
    std::vector<std::string> other_keys_;
    MetricSlot slot_ = MetricSlot::Other;
    JsonTreeStack tree_;
    TextParts text_;
    TextParts number_;
    std::string problem_;
};

}  // namespace

std::string read_metrics_json(std::string_view text, const std::function<void(MetricJson&)>& sink, MetricKeys keys) {
    // Has to come first, because the parser's own UTF-8 check is turned off below.
    if (!is_valid_utf8(text)) return "text is not valid UTF-8";
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    options.allow_invalid_utf8 = true;  // checked above, faster than per string
    json::basic_parser<MetricsBuilder> parser(options, text, sink, keys);
    json::error_code ec;
    // The false says that no more input follows, so a text that breaks off is an error and not a
    // pause. used is how far the parser got, which gives the position in the messages.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        const std::string& problem = parser.handler().problem();
        // A problem set by the builder says more than the error code; when it is empty, the parser
        // itself found the fault.
        return (problem.empty() ? ec.message() : problem) + " at " + text_position(text, used);
    }
    // The parser stops without an error once the list is complete, so anything left over has to be
    // caught here.
    if (used != text.size()) return "unexpected text after the metrics array at " + text_position(text, used);
    return {};
}

}  // namespace brevmark
