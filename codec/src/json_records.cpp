#include "json_records.h"

#include <boost/json/basic_parser_impl.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "core/metrics/datatype_codes.h"
#include "json_reader.h"
#include "json_tree_stack.h"
#include "utf8.h"

namespace brevmark {
namespace {

namespace json = boost::json;

enum class Slot { Name, Alias, Datatype, Value, Other };

// The slots of a metric given as an array, item by item.
constexpr Slot kArrayOrder[] = {Slot::Name, Slot::Alias, Slot::Datatype, Slot::Value};

// The slot of a metric's key; any key but the four is Other.
Slot slot_of(std::string_view key) {
    switch (key.size()) {
        case 4:
            if (std::memcmp(key.data(), "name", 4) == 0) return Slot::Name;
            break;
        case 5:
            if (std::memcmp(key.data(), "alias", 5) == 0) return Slot::Alias;
            if (std::memcmp(key.data(), "value", 5) == 0) return Slot::Value;
            break;
        case 8:
            if (std::memcmp(key.data(), "datatype", 8) == 0) return Slot::Datatype;
            break;
        default:
            break;
    }
    return Slot::Other;
}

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
        if (depth_ > 2) return push_key(key);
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
        bool written_negative = number_.finish(s).front() == '-';
        if (depth_ == 2 && i > 0) return take_unsigned(static_cast<std::uint64_t>(i), ec);
        return other_integer(i, written_negative, ec);
    }
    [[gnu::noinline]] bool other_integer(std::int64_t i, bool written_negative, json::error_code& ec) {
        return scalar(integer_number(i, written_negative), ec);
    }
    bool on_uint64(std::uint64_t u, json::string_view s, json::error_code& ec) {
        number_.finish(s);
        if (depth_ == 2) return take_unsigned(u, ec);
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
    // The paths below marked noinline are rare; kept out of line, they leave
    // the common event handlers short.
    [[gnu::noinline]] bool push_key(std::string_view key) {
        tree_.push_key(std::string(key));
        return true;
    }

    [[gnu::noinline]] bool fail_metric(json::error_code& ec, std::string_view problem) {
        return fail(ec, "metric " + std::to_string(index_) + ": " + std::string(problem));
    }

    [[gnu::noinline]] bool fail(json::error_code& ec, std::string problem) {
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
        slot_ = slot_of(key);
        if (slot_ == Slot::Other) return select_other(key, ec);
        unsigned bit = 1u << static_cast<unsigned>(slot_);
        if (seen_ & bit) return fail_repeated(key, ec);
        seen_ |= bit;
        return true;
    }

    [[gnu::noinline]] bool select_other(std::string_view key, json::error_code& ec) {
        for (const std::string& k : other_keys_) {
            if (k == key) return fail_repeated(key, ec);
        }
        other_keys_.emplace_back(key);
        return true;
    }

    [[gnu::noinline]] bool fail_repeated(std::string_view key, json::error_code& ec) {
        return fail(ec, "metric " + std::to_string(index_) + ": key \"" + std::string(key) + "\" given twice");
    }

    Slot current_slot() const {
        if (!array_element_) return slot_;
        return position_ < 4 ? kArrayOrder[position_] : Slot::Other;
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

    // Moves to the slot of the next item in the array form.
    bool next_item(json::error_code& ec) {
        if (array_element_) {
            if (position_ >= 4) {
                return fail(ec, "an array element must hold exactly name, alias, datatype and value");
            }
            slot_ = kArrayOrder[position_++];
        }
        return true;
    }

    // take() for a number read as unsigned, without a JsonValue on the way.
    bool take_unsigned(std::uint64_t u, json::error_code& ec) {
        if (!next_item(ec)) return false;
        switch (slot_) {
            case Slot::Alias:
                metric_.alias = u;
                return true;
            case Slot::Datatype:
                if (u > std::numeric_limits<std::uint32_t>::max()) {
                    return fail_metric(ec, "datatype must be an integer from 0 to 4294967295 or null");
                }
                metric_.datatype = static_cast<std::uint32_t>(u);
                return true;
            case Slot::Value:
                metric_.value.emplace(u);
                return true;
            case Slot::Name:
                return fail_metric(ec, "name must be a string or null");
            case Slot::Other:
                break;
        }
        return true;
    }

    // A finished member (object form) or item (array form) of the element.
    bool take(JsonValue&& v, json::error_code& ec) {
        if (!next_item(ec)) return false;
        const char* problem = nullptr;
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
                if (!v.is_null()) metric_.value.emplace(std::move(v));
                break;
            case Slot::Other:
                break;
        }
        if (problem != nullptr) return fail_metric(ec, problem);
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

namespace {

// Reads the lists that need none of the general parser's rarer paths, with
// the same outcome: every metric handed to the sink as the general reading
// would hand it. Anything else ends the reading as not taken: an escape in
// a string, a number of more than 18 digits or more than 3 exponent digits
// or out of the double range, nesting beyond 100 levels, and every error.
class UsualMetricsReader {
public:
    UsualMetricsReader(std::string_view text, const std::function<void(MetricJson&)>& sink)
        : p_(text.data()), end_(text.data() + text.size()), sink_(sink) {}

    bool read() {
        space();
        if (!take('[')) return false;
        space();
        if (take(']')) return finish();
        for (;;) {
            if (!element()) return false;
            space();
            if (take(']')) return finish();
            if (!take(',')) return false;
            space();
        }
    }

private:
    static constexpr int kMaxDepth = 100;

    enum class Number { Unsigned, Negative, Double };

    bool finish() {
        space();
        return p_ == end_;
    }

    // Compact text has no space between tokens: checked first, inline.
    [[gnu::always_inline]] void space() {
        if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
        skip_space();
    }
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    [[gnu::always_inline]] bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    [[gnu::always_inline]] bool literal(const char* word, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    // A string without escapes, at its opening quote.
    bool string(std::string_view& out) {
        const char* start = ++p_;
#if defined(__SSE2__)
        // Sixteen bytes at a time to the first below 0x20, '"' or '\\'.
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        const __m128i below_space = _mm_set1_epi8(0x20), flip = _mm_set1_epi8(static_cast<char>(0x80));
        while (end_ - p_ >= 16) {
            __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            // Unsigned w < 0x20 as a signed compare of both with the top bit flipped.
            __m128i control = _mm_cmplt_epi8(_mm_xor_si128(w, flip), _mm_xor_si128(below_space, flip));
            __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)), control);
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
            if (mask != 0) {
                p_ += std::countr_zero(mask);
                return string_end(start, out);
            }
            p_ += 16;
        }
#endif
        while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
        return string_end(start, out);
    }

    bool string_end(const char* start, std::string_view& out) {
        if (p_ == end_ || *p_ != '"') return false;  // an escape, a control character or no end
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    [[gnu::always_inline]] bool number(Number& kind, std::uint64_t& integer, double& dbl) {
        const char* p = p_;
        const char* end = end_;
        const char* start = p;
        bool negative = *p == '-';
        if (negative && ++p == end) return false;
        const char* digits = p;
        // All digits, whole and fraction, as one integer (at most 18 of them).
        std::uint64_t value = 0;
        if (*p == '0') {
            ++p;
        } else if (digit(*p)) {
            while (p != end && digit(*p)) value = value * 10 + static_cast<unsigned>(*p++ - '0');
        } else {
            return false;
        }
        std::ptrdiff_t whole = p - digits;
        if (whole > 18) return false;
        int scale = 0;
        bool fraction = p != end && *p == '.';
        if (fraction) {
            const char* first = ++p;
            while (p != end && digit(*p)) value = value * 10 + static_cast<unsigned>(*p++ - '0');
            if (p == first || p - digits - 1 > 18) return false;
            scale = static_cast<int>(first - p);
        }
        bool exponent = p != end && (*p == 'e' || *p == 'E');
        if (exponent) {
            ++p;
            if (p != end && (*p == '+' || *p == '-')) ++p;
            const char* first = p;
            while (p != end && digit(*p)) ++p;
            if (p == first || p - first > 3) return false;
        }
        p_ = p;
        if (!fraction && !exponent) {
            if (!negative) {
                kind = Number::Unsigned;
                integer = value;
            } else if (value == 0) {
                kind = Number::Double;
                dbl = -0.0;
            } else {
                kind = Number::Negative;
                integer = value;
            }
            return true;
        }
        kind = Number::Double;
        if (!exponent && value < (1ULL << 53)) {
            // The digits and the power of ten are exact doubles: one
            // division rounds correctly.
            static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                                      1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
            double d = static_cast<double>(value) / kPowersOfTen[-scale];
            dbl = negative ? -d : d;
            return true;
        }
        return correctly_rounded_double(std::string_view(start, static_cast<std::size_t>(p - start)), dbl);
    }

    // Any value, as the general reading builds it.
    bool value(JsonValue& out, int depth) {
        if (p_ == end_) return false;
        if (*p_ == '{') return object(out, depth + 1);
        if (*p_ == '[') return array(out, depth + 1);
        return scalar([&](JsonValue&& v) { out = std::move(v); });
    }

    // A string, number, boolean or null, handed to take as a value.
    template <class Take>
    bool scalar(Take take_value) {
        switch (*p_) {
            case '"': {
                std::string_view text;
                if (!string(text)) return false;
                take_value(JsonValue(std::string(text)));
                return true;
            }
            case 't':
                take_value(JsonValue(true));
                return literal("true", 4);
            case 'f':
                take_value(JsonValue(false));
                return literal("false", 5);
            case 'n':
                take_value(JsonValue());
                return literal("null", 4);
            default: {
                Number kind;
                std::uint64_t integer = 0;
                double dbl = 0;
                if (!number(kind, integer, dbl)) return false;
                take_value(number_value(kind, integer, dbl));
                return true;
            }
        }
    }

    // The members of an object or the items of an array, up to close, each
    // read by item().
    template <class Item>
    bool list(char close, Item item) {
        space();
        if (take(close)) return true;
        for (;;) {
            if (!item()) return false;
            space();
            if (take(close)) return true;
            if (!take(',')) return false;
            space();
        }
    }

    // A key and its colon, at the key's opening quote.
    bool key_and_colon(std::string_view& key) {
        if (p_ == end_ || *p_ != '"' || !string(key)) return false;
        space();
        if (!take(':')) return false;
        space();
        return true;
    }

    bool object(JsonValue& out, int depth) {
        if (depth > kMaxDepth) return false;
        ++p_;
        JsonObject members;
        bool read = list('}', [&] {
            std::string_view key;
            JsonValue v;
            if (!key_and_colon(key) || !value(v, depth)) return false;
            members.emplace_back(JsonMember{std::string(key), std::move(v)});
            return true;
        });
        if (!read) return false;
        normalize_object(members);
        out = JsonValue(std::move(members));
        return true;
    }

    bool array(JsonValue& out, int depth) {
        if (depth > kMaxDepth) return false;
        ++p_;
        JsonArray items;
        if (!list(']', [&] { return value(items.emplace_back(), depth); })) return false;
        out = JsonValue(std::move(items));
        return true;
    }

    static JsonValue number_value(Number kind, std::uint64_t integer, double dbl) {
        if (kind == Number::Unsigned) return JsonValue(integer);
        if (kind == Number::Negative) return JsonValue(NegativeInt{-static_cast<std::int64_t>(integer)});
        return JsonValue(dbl);
    }

    // The member of a metric under slot: names are strings or null, aliases
    // unsigned integers or null, datatypes unsigned 32-bit integers or null.
    bool member(Slot slot) {
        if (p_ == end_) return false;
        char c = *p_;
        if (c == 'n' && slot != Slot::Other) return literal("null", 4);
        switch (slot) {
            case Slot::Name: {
                std::string_view text;
                if (c != '"' || !string(text)) return false;
                metric_.name = text;
                return true;
            }
            case Slot::Alias:
            case Slot::Datatype: {
                Number kind;
                std::uint64_t integer = 0;
                double dbl = 0;
                if (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f') return false;
                if (!number(kind, integer, dbl) || kind != Number::Unsigned) return false;
                if (slot == Slot::Alias) {
                    metric_.alias = integer;
                } else {
                    if (integer > std::numeric_limits<std::uint32_t>::max()) return false;
                    metric_.datatype = static_cast<std::uint32_t>(integer);
                }
                return true;
            }
            case Slot::Value: {
                // Numbers and strings are made in place, as the common values.
                if (c == '"') {
                    std::string_view text;
                    if (!string(text)) return false;
                    metric_.value.emplace(std::string(text));
                    return true;
                }
                if (c == '-' || digit(c)) {
                    Number kind;
                    std::uint64_t integer = 0;
                    double dbl = 0;
                    if (!number(kind, integer, dbl)) return false;
                    metric_.value.emplace(number_value(kind, integer, dbl));
                    return true;
                }
                return value(metric_.value.emplace(), 2);  // not null: taken above
            }
            case Slot::Other: {
                JsonValue ignored;
                return value(ignored, 2);
            }
        }
        return false;
    }

    void clear_metric() {
        metric_.rows = nullptr;
        metric_.name.reset();
        metric_.alias.reset();
        metric_.datatype.reset();
        metric_.value.reset();
    }

    // The usual element, {"name":"…","alias":N,"datatype":N,"value":V}
    // written compactly, matched piece by piece. False at the first
    // difference: the element is then read again the general way.
    bool compact_element() {
        Number kind;
        std::uint64_t integer = 0;
        double dbl = 0;
        std::string_view name;
        if (!literal("{\"name\":\"", 9)) return false;
        --p_;
        if (!string(name)) return false;
        metric_.name = name;
        if (!literal(",\"alias\":", 9) || p_ == end_ || !digit(*p_)) return false;
        if (!number(kind, integer, dbl) || kind != Number::Unsigned) return false;
        metric_.alias = integer;
        if (!literal(",\"datatype\":", 12) || p_ == end_ || !digit(*p_)) return false;
        if (!number(kind, integer, dbl) || kind != Number::Unsigned || integer > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        metric_.datatype = static_cast<std::uint32_t>(integer);
        if (!literal(",\"value\":", 9)) return false;
        if (integer == datatype::kDataSet && p_ != end_ && *p_ == '[') {
            const char* value_start = p_;
            if (rows_value()) return take('}');
            p_ = value_start;
        }
        if (!member(Slot::Value)) return false;
        return take('}');
    }

    // A string, number, boolean or null as the next cell.
    bool plain_cell(std::string_view key) {
        if (p_ == end_) return false;
        return scalar([&](JsonValue&& v) { cells_.emplace_back(key, std::move(v)); });
    }

    // A data set value as rows: a list of objects whose members are all
    // strings, numbers, booleans or nulls. False for any other list.
    bool rows_value() {
        ++p_;
        space();
        if (p_ == end_ || *p_ != '{') return false;
        cells_.clear();
        row_ends_.clear();
        const char* first_row = p_;
        for (;;) {
            ++p_;  // the row's '{'
            bool read = list('}', [&] {
                std::string_view key;
                return key_and_colon(key) && plain_cell(key);
            });
            if (!read) return false;
            row_ends_.push_back(cells_.size());
            if (row_ends_.size() == 1) {
                // Rows are usually alike: room for as many as the text could
                // hold at the first row's length.
                std::size_t row_text = static_cast<std::size_t>(p_ - first_row);
                std::size_t rows = 1 + static_cast<std::size_t>(end_ - p_) / (row_text + 1);
                cells_.reserve(cells_.size() * rows);
                row_ends_.reserve(rows);
            }
            space();
            if (take(']')) break;
            if (!take(',')) return false;
            space();
            if (p_ == end_ || *p_ != '{') return false;
        }
        rows_.resize(row_ends_.size());
        std::size_t begin = 0;
        for (std::size_t r = 0; r < row_ends_.size(); ++r) {
            JsonRow& row = rows_[r];
            row.clear();
            row.reserve(row_ends_[r] - begin);
            for (std::size_t i = begin; i < row_ends_[r]; ++i) row.emplace_back(cells_[i].first, &cells_[i].second);
            normalize_row(row);
            begin = row_ends_[r];
        }
        metric_.rows = &rows_;
        return true;
    }

    bool element() {
        const char* start = p_;
        clear_metric();
        if (compact_element()) {
            sink_(metric_);
            return true;
        }
        p_ = start;
        clear_metric();
        if (take('[')) {
            space();
            for (int i = 0; i < 4; ++i) {
                if (i > 0) {
                    space();
                    if (!take(',')) return false;
                    space();
                }
                if (!member(kArrayOrder[i])) return false;
            }
            space();
            if (!take(']')) return false;
            sink_(metric_);
            return true;
        }
        if (!take('{')) return false;
        unsigned seen = 0;
        Slot expected = Slot::Name;
        other_keys_.clear();
        bool read = list('}', [&] {
            static constexpr Slot next[] = {Slot::Alias, Slot::Datatype, Slot::Value, Slot::Other, Slot::Other};
            std::string_view key;
            Slot slot = Slot::Other;
            if (!metric_key(slot, key, expected)) return false;
            expected = next[static_cast<int>(slot)];
            if (slot == Slot::Other) {
                for (std::string_view k : other_keys_) {
                    if (k == key) return false;
                }
                other_keys_.push_back(key);
            } else {
                unsigned bit = 1u << static_cast<unsigned>(slot);
                if (seen & bit) return false;
                seen |= bit;
            }
            space();
            if (!take(':')) return false;
            space();
            return member(slot);
        });
        if (!read) return false;
        sink_(metric_);
        return true;
    }

    // A key of a metric element, at its opening quote: the four keys a
    // metric has are compared whole, quotes included, before any scan.
    bool metric_key(Slot& slot, std::string_view& key, Slot expected) {
        std::size_t left = static_cast<std::size_t>(end_ - p_);
        // Most lists give the keys in this order: the expected one first.
        switch (expected) {
            case Slot::Name:
                if (left >= 6 && std::memcmp(p_, "\"name\"", 6) == 0) return known_key(slot, key, Slot::Name, 4);
                break;
            case Slot::Alias:
                if (left >= 7 && std::memcmp(p_, "\"alias\"", 7) == 0) return known_key(slot, key, Slot::Alias, 5);
                break;
            case Slot::Datatype:
                if (left >= 10 && std::memcmp(p_, "\"datatype\"", 10) == 0) {
                    return known_key(slot, key, Slot::Datatype, 8);
                }
                break;
            case Slot::Value:
                if (left >= 7 && std::memcmp(p_, "\"value\"", 7) == 0) return known_key(slot, key, Slot::Value, 5);
                break;
            case Slot::Other:
                break;
        }
        if (left >= 10 && std::memcmp(p_, "\"datatype\"", 10) == 0) return known_key(slot, key, Slot::Datatype, 8);
        if (left >= 7 && std::memcmp(p_, "\"alias\"", 7) == 0) return known_key(slot, key, Slot::Alias, 5);
        if (left >= 7 && std::memcmp(p_, "\"value\"", 7) == 0) return known_key(slot, key, Slot::Value, 5);
        if (left >= 6 && std::memcmp(p_, "\"name\"", 6) == 0) return known_key(slot, key, Slot::Name, 4);
        if (p_ == end_ || *p_ != '"' || !string(key)) return false;
        slot = slot_of(key);
        return true;
    }

    bool known_key(Slot& slot, std::string_view& key, Slot known, std::size_t size) {
        key = std::string_view(p_ + 1, size);
        p_ += size + 2;
        slot = known;
        return true;
    }

    const char* p_;
    const char* end_;
    const std::function<void(MetricJson&)>& sink_;
    MetricJson metric_;
    std::vector<std::string_view> other_keys_;
    // Data set rows: every cell in order, where each row ends, and the rows.
    std::vector<std::pair<std::string_view, JsonValue>> cells_;
    std::vector<std::size_t> row_ends_;
    std::vector<JsonRow> rows_;
};

}  // namespace

void normalize_row(JsonRow& row) {
    auto before = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Short names are compared without a call, byte by byte as unsigned
    // values, which is the order of std::string_view's comparison.
    auto ascending = [](std::string_view a, std::string_view b) {
        std::size_t n = std::min(a.size(), b.size());
        if (n > 16) return a < b;
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
        return a.size() < b.size();
    };
    bool ordered = true;
    for (std::size_t i = 1; i < row.size() && ordered; ++i) ordered = ascending(row[i - 1].first, row[i].first);
    if (ordered) return;  // the usual row: sorted, no key twice
    if (row.size() <= 16) {
        // Insertion sort: stable, and without the buffer stable_sort takes.
        for (std::size_t i = 1; i < row.size(); ++i) {
            auto moving = row[i];
            std::size_t j = i;
            for (; j > 0 && before(moving, row[j - 1]); --j) row[j] = row[j - 1];
            row[j] = moving;
        }
    } else {
        std::stable_sort(row.begin(), row.end(), before);
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i + 1 < row.size() && row[i + 1].first == row[i].first) continue;  // the later one wins
        row[out++] = row[i];
    }
    row.resize(out);
}

bool read_usual_metrics_json(std::string_view text, const std::function<void(MetricJson&)>& sink) {
    if (!is_valid_utf8(text)) return false;
    return UsualMetricsReader(text, sink).read();
}

}  // namespace brevmark
