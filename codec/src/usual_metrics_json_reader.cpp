// read_usual_metrics_json: the usual elements matched piece by piece on a
// UsualJsonScanner, data set values taken as rows where they stand.
#include "usual_metrics_json_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "metric_slots.h"
#include "sparkplug_b/datatype_codes.h"
#include "usual_json_scanner.h"
#include "utf8.h"

namespace brevmark {
namespace {

// Reads the lists that need none of the general parser's rarer paths, with
// the same outcome: every metric handed to the sink as the general reading
// would hand it. Anything else ends the reading as not taken: an escape in
// a string, a number of more than 18 digits or more than 3 exponent digits
// or out of the double range, nesting beyond 100 levels, and every error.
class UsualMetricsReader : private UsualJsonScanner {
public:
    UsualMetricsReader(std::string_view text, const std::function<void(MetricJson&)>& sink)
        : UsualJsonScanner(text), sink_(sink) {}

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
    // The member of a metric under slot: names are strings or null, aliases
    // unsigned integers or null, datatypes unsigned 32-bit integers or null.
    bool member(MetricSlot slot) {
        if (p_ == end_) return false;
        char c = *p_;
        if (c == 'n' && slot != MetricSlot::Other) return literal("null", 4);
        switch (slot) {
            case MetricSlot::Name: {
                std::string_view text;
                if (c != '"' || !string(text)) return false;
                metric_.name = text;
                return true;
            }
            case MetricSlot::Alias:
            case MetricSlot::Datatype: {
                Number kind;
                std::uint64_t integer = 0;
                double dbl = 0;
                if (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f') return false;
                if (!number(kind, integer, dbl) || kind != Number::Unsigned) return false;
                if (slot == MetricSlot::Alias) {
                    metric_.alias = integer;
                } else {
                    if (integer > std::numeric_limits<std::uint32_t>::max()) return false;
                    metric_.datatype = static_cast<std::uint32_t>(integer);
                }
                return true;
            }
            case MetricSlot::Value: {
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
            case MetricSlot::Other: {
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
        if (!member(MetricSlot::Value)) return false;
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
                if (!member(kMetricArrayOrder[i])) return false;
            }
            space();
            if (!take(']')) return false;
            sink_(metric_);
            return true;
        }
        if (!take('{')) return false;
        unsigned seen = 0;
        MetricSlot expected = MetricSlot::Name;
        other_keys_.clear();
        bool read = list('}', [&] {
            static constexpr MetricSlot next[] = {MetricSlot::Alias, MetricSlot::Datatype, MetricSlot::Value, MetricSlot::Other, MetricSlot::Other};
            std::string_view key;
            MetricSlot slot = MetricSlot::Other;
            if (!metric_key(slot, key, expected)) return false;
            expected = next[static_cast<int>(slot)];
            if (slot == MetricSlot::Other) {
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
    bool metric_key(MetricSlot& slot, std::string_view& key, MetricSlot expected) {
        std::size_t left = static_cast<std::size_t>(end_ - p_);
        // Most lists give the keys in this order: the expected one first.
        switch (expected) {
            case MetricSlot::Name:
                if (left >= 6 && std::memcmp(p_, "\"name\"", 6) == 0) return known_key(slot, key, MetricSlot::Name, 4);
                break;
            case MetricSlot::Alias:
                if (left >= 7 && std::memcmp(p_, "\"alias\"", 7) == 0) return known_key(slot, key, MetricSlot::Alias, 5);
                break;
            case MetricSlot::Datatype:
                if (left >= 10 && std::memcmp(p_, "\"datatype\"", 10) == 0) {
                    return known_key(slot, key, MetricSlot::Datatype, 8);
                }
                break;
            case MetricSlot::Value:
                if (left >= 7 && std::memcmp(p_, "\"value\"", 7) == 0) return known_key(slot, key, MetricSlot::Value, 5);
                break;
            case MetricSlot::Other:
                break;
        }
        if (left >= 10 && std::memcmp(p_, "\"datatype\"", 10) == 0) return known_key(slot, key, MetricSlot::Datatype, 8);
        if (left >= 7 && std::memcmp(p_, "\"alias\"", 7) == 0) return known_key(slot, key, MetricSlot::Alias, 5);
        if (left >= 7 && std::memcmp(p_, "\"value\"", 7) == 0) return known_key(slot, key, MetricSlot::Value, 5);
        if (left >= 6 && std::memcmp(p_, "\"name\"", 6) == 0) return known_key(slot, key, MetricSlot::Name, 4);
        if (p_ == end_ || *p_ != '"' || !string(key)) return false;
        slot = metric_slot_of(key);
        return true;
    }

    bool known_key(MetricSlot& slot, std::string_view& key, MetricSlot known, std::size_t size) {
        key = std::string_view(p_ + 1, size);
        p_ += size + 2;
        slot = known;
        return true;
    }

    const std::function<void(MetricJson&)>& sink_;
    MetricJson metric_;
    std::vector<std::string_view> other_keys_;
    // Data set rows: every cell in order, where each row ends, and the rows.
    std::vector<std::pair<std::string_view, JsonValue>> cells_;
    std::vector<std::size_t> row_ends_;
    std::vector<JsonRow> rows_;
};


}  // namespace

bool read_usual_metrics_json(std::string_view text, const std::function<void(MetricJson&)>& sink) {
    if (!is_valid_utf8(text)) return false;
    return UsualMetricsReader(text, sink).read();
}

}  // namespace brevmark
