/*
 * Walks an encoded payload once, recursively, holding each field against kSchema and summing an
 * upper bound for the JSON text along the way. For each key, message() hands a listed field to
 * listed(), which recurses for nested messages, and any other field to skip(). The low-level
 * readers advance the caller's pointer and leave their reason in problem_; the innermost message()
 * turns it into error_, which outer levels pass on unchanged. Only messages reached along the
 * shown path add to the bound.
 */
#include "wire_rules.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../utf8.h"
#include "wire_schema.h"

namespace brevmark::sparkplug_b {
namespace {

using namespace wire_schema;

// What the decoded document shows: the payload's metrics, their data sets,
// rows and cells. Fields of other messages add nothing to its length.
constexpr bool shown_below(Msg parent, Msg child) {
    // The parent matters: a metric directly in the payload is shown, one inside a template is not,
    // and neither is anything below it.
    return (parent == kPayload && child == kMetric) || (parent == kMetric && child == kDataSet) ||
           (parent == kDataSet && child == kRow) || (parent == kRow && child == kDataSetValue);
}

// Longest texts of what decoding writes: a string escaped (\u00XX at most
// per byte, and quotes), bytes as numbers up to 255 with commas and
// brackets, any number, boolean or null.
constexpr std::size_t kEscapedPerByte = 6, kBytesPerByte = 4, kQuotes = 2, kScalarText = 32;
// {"timestamp":N,"seq":N,"metrics":[ ]} and the closing NUL.
constexpr std::size_t kHeadText = 96;
// {"name":null,"alias":N,"datatype":N,"value":V}, and the comma.
constexpr std::size_t kMetricText = 128;

// Sticking at SIZE_MAX keeps the bound an upper bound; a wrapped sum would come out small and pass
// for a modest document.
std::size_t saturating_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }
std::size_t saturating_mul(std::size_t a, std::size_t b) { return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b; }

// Holds the state of one walk: the bound and the unlisted flag build up and are not reset, so each
// payload needs a fresh Checker.
class Checker {
public:
    bool payload(const std::uint8_t* p, const std::uint8_t* end) {
        bound_ = kHeadText;
        return message(p, end, kPayload, 0, true);
    }

    // Checks the bytes from p to end as one message; an empty range is valid. The end is that of
    // this message's own body, so no field can reach into what follows it. Fields may repeat and
    // come in any order.
    bool message(const std::uint8_t* p, const std::uint8_t* end, Msg msg, int depth, bool shown) {
        const MessageShape& shape = kSchema.shapes[msg];
        while (p < end) {
            std::uint64_t key;
            if (!varint(p, end, key)) return fail(shape, nullptr, "malformed or truncated key");
            if (key > 0xFFFFFFFFULL) return fail(shape, nullptr, "key above 32 bits");
            // For example, key 0x12 is 18: field number 2 with wire type 2.
            std::uint32_t number = static_cast<std::uint32_t>(key >> 3);
            std::uint32_t wire = static_cast<std::uint32_t>(key & 7);
            if (wire > kFixed32) return fail(shape, nullptr, "invalid wire type");
            if (number == 0) return fail(shape, nullptr, "field number 0");
            // The range test comes first because the number comes from the input and indexes a
            // fixed array; numbers of kMaxListed and above count as unlisted.
            const Field* field = number < kMaxListed ? &shape.fields[number] : nullptr;
            if (field == nullptr || field->kind == Kind::Unlisted) {
                unlisted_seen_ = true;
                if (!skip(p, end, number, wire)) return fail(shape, nullptr, problem_);
                continue;
            }
            if (!listed(p, end, msg, number, *field, wire, depth, shown)) {
                // A nested message has already recorded its own name and field; calling fail()
                // again would overwrite them with the outer ones.
                if (!error_.empty()) return false;  // failed deeper down
                return fail(shape, field, problem_);
            }
        }
        return true;
    }

    const std::string& error() const { return error_; }
    bool unlisted_seen() const { return unlisted_seen_; }
    std::size_t document_bound() const { return bound_; }

private:
    void add(std::size_t n) { bound_ = saturating_add(bound_, n); }

    // A string or bytes field of a shown message.
    void shown_text(Msg msg, std::uint32_t number, std::size_t length) {
        // Ten bytes count as 10 * 6 + 2 = 62. A string that a later field replaces is counted too,
        // so the bound may be too high but not too low.
        std::size_t escaped = saturating_add(saturating_mul(length, kEscapedPerByte), kQuotes);
        if (msg == kMetric && (number == 1 || number == 15)) add(escaped);  // name, string_value
        // Bytes 255, 255, 255 become [255,255,255], 13 characters, against a bound of 3 * 4 + 2 =
        // 14.
        if (msg == kMetric && number == 16) add(saturating_add(saturating_mul(length, kBytesPerByte), 2));
        if (msg == kDataSetValue && number == 6) add(escaped);  // string_value
        // Column names are written once per row rather than once per data set, so they are
        // collected here and multiplied out when the metric ends.
        if (msg == kDataSet && number == 2) {                    // a column name
            columns_total_ = saturating_add(columns_total_, escaped);
            if (escaped > column_longest_) column_longest_ = escaped;
        }
    }

    // A shown metric: a row of its data sets writes each of its first
    // elements (up to the column count) under a column's name, so at most
    // all names, and at most its element count times the longest.
    bool shown_metric(const std::uint8_t* p, const std::uint8_t* end, int depth) {
        add(kMetricText);
        columns_total_ = 0;
        column_longest_ = 0;
        row_elements_.clear();
        // The row sums have to wait until the whole metric is read, since columns may follow rows
        // on the wire and repeated data set members merge. The shared totals are not disturbed by
        // metrics inside templates, which do not come through here.
        if (!message(p, end, kMetric, depth, true)) return false;
        for (std::size_t elements : row_elements_) {
            // {}, a comma, and per member a colon and a comma.
            std::size_t names = std::min(columns_total_, saturating_mul(elements, column_longest_));
            add(saturating_add(saturating_add(names, saturating_mul(elements, 2)), 3));
        }
        return true;
    }

    bool listed(const std::uint8_t*& p, const std::uint8_t* end, Msg msg, std::uint32_t number, const Field& field,
                std::uint32_t wire, int depth, bool shown) {
        std::uint64_t ignored;
        switch (field.kind) {
            case Kind::Varint:
                if (wire != kVarint) return problem("wrong wire type");
                return varint(p, end, ignored) || problem("malformed or truncated varint");
            case Kind::Fixed64:
                if (wire != kFixed64) return problem("wrong wire type");
                return fixed(p, end, 8);
            case Kind::Fixed32:
                if (wire != kFixed32) return problem("wrong wire type");
                return fixed(p, end, 4);
            case Kind::PackableVarint: {
                if (wire == kVarint) return varint(p, end, ignored) || problem("malformed or truncated varint");
                if (wire != kLengthDelimited) return problem("wrong wire type");
                const std::uint8_t* body;
                if (!length_delimited(p, end, body)) return false;
                // After length_delimited, p is the end of the packed body, so it serves as the
                // limit and a last varint that runs over it fails. An empty body is accepted.
                while (body < p) {
                    if (!varint(body, p, ignored)) return problem("malformed packed varint");
                }
                return true;
            }
            case Kind::String:
            case Kind::Bytes:
            case Kind::Message: {
                if (wire != kLengthDelimited) return problem("wrong wire type");
                const std::uint8_t* body;
                if (!length_delimited(p, end, body)) return false;
                if (field.kind == Kind::Message) {
                    // The payload is at depth 0, so a message at depth 100 passes and one at 101
                    // fails. This also limits the recursion of message().
                    if (depth + 1 > kMaxNesting) return problem("nesting deeper than 100 levels");
                    if (!shown || !shown_below(msg, field.message)) {
                        return message(body, p, field.message, depth + 1, false);
                    }
                    if (field.message == kMetric) return shown_metric(body, p, depth + 1);
                    // The row's counter has to exist before its body is read, because each element
                    // found there increments the last entry.
                    if (field.message == kRow) row_elements_.push_back(0);
                    if (field.message == kDataSetValue) {
                        ++row_elements_.back();
                        add(kScalarText);
                    }
                    if (field.message == kDataSet) add(2);
                    return message(body, p, field.message, depth + 1, true);
                }
                if (shown) shown_text(msg, number, static_cast<std::size_t>(p - body));
                if (field.kind == Kind::String) {
                    return is_valid_utf8(body, static_cast<std::size_t>(p - body)) ||
                           problem("string is not valid UTF-8");
                }
                return true;
            }
            // message() sends unlisted fields to skip(), so this case only completes the switch.
            case Kind::Unlisted:
                break;
        }
        return true;
    }

    // Skips the value of an unlisted field; groups up to their end marker.
    bool skip(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t number, std::uint32_t wire) {
        // Open groups are kept in a vector instead of by recursion, so their nesting uses no call
        // stack and does not count towards kMaxNesting.
        std::vector<std::uint32_t> open_groups;
        for (;;) {
            std::uint64_t ignored;
            const std::uint8_t* body;
            switch (wire) {
                case kVarint:
                    if (!varint(p, end, ignored)) return problem("malformed or truncated varint");
                    break;
                case kFixed64:
                    if (!fixed(p, end, 8)) return false;
                    break;
                case kFixed32:
                    if (!fixed(p, end, 4)) return false;
                    break;
                case kLengthDelimited:
                    if (!length_delimited(p, end, body)) return false;
                    break;
                case kStartGroup:
                    open_groups.push_back(number);
                    break;
                case kEndGroup:
                    // Groups must close innermost first: start 21, start 22, end 22, end 21
                    // passes, while end 21 before end 22 fails. An end marker with no group open
                    // fails as well.
                    if (open_groups.empty() || open_groups.back() != number) {
                        return problem("unmatched end-group marker");
                    }
                    open_groups.pop_back();
                    break;
                default:
                    return problem("invalid wire type");
            }
            if (open_groups.empty()) return true;
            std::uint64_t key;
            // The message's end coming while a group is still open shows up here, as there is no
            // further key to read.
            if (!varint(p, end, key)) return problem("unterminated group");
            if (key > 0xFFFFFFFFULL) return problem("key above 32 bits");
            number = static_cast<std::uint32_t>(key >> 3);
            wire = static_cast<std::uint32_t>(key & 7);
            if (number == 0) return problem("field number 0");
        }
    }

    static bool varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
        std::uint64_t result = 0;
        for (int i = 0; i < 10; ++i) {
            if (p == end) return false;
            std::uint8_t byte = *p++;
            // Nine bytes supply 63 bits, so the tenth has room for one more; a larger value or a
            // continuation bit is refused. Longer encodings than needed pass: 80 00 reads as 0.
            if (i == 9 && byte > 1) return false;
            result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if (!(byte & 0x80)) {
                value = result;
                return true;
            }
        }
        return false;
    }

    bool fixed(const std::uint8_t*& p, const std::uint8_t* end, std::size_t width) {
        if (static_cast<std::size_t>(end - p) < width) return problem("fixed-width value cut short");
        p += width;
        return true;
    }

    bool length_delimited(const std::uint8_t*& p, const std::uint8_t* end, const std::uint8_t*& body) {
        std::uint64_t length;
        if (!varint(p, end, length)) return problem("malformed or truncated length");
        // Compares with the bytes that remain before moving p; adding an unchecked 64-bit length
        // first could overflow the pointer.
        if (length > static_cast<std::uint64_t>(end - p)) return problem("length beyond the end of the input");
        body = p;
        p += length;
        return true;
    }

    // Returns false so that a reader can record its reason and fail in one expression. Only the
    // pointer is kept, so the text must be a literal or live as long.
    bool problem(const char* what) {
        problem_ = what;
        return false;
    }

    // Gives texts such as "Payload.Metric.name: string is not valid UTF-8". Without a field, as
    // for a bad key, only the message is named.
    bool fail(const MessageShape& shape, const Field* field, const char* what) {
        error_ = shape.name;
        if (field) {
            error_ += '.';
            error_ += field->name;
        }
        error_ += ": ";
        error_ += what;
        return false;
    }

    const char* problem_ = "";
    std::string error_;
    bool unlisted_seen_ = false;
    std::size_t bound_ = 0;
    // Of the shown metric being checked: its column names' escaped lengths
    // (all, and the longest) and each row's element count.
    std::size_t columns_total_ = 0;
    std::size_t column_longest_ = 0;
    // One entry per row of the current metric, across all its data set members.
    std::vector<std::size_t> row_elements_;
};

}  // namespace

WireCheck check_payload_wire(const std::uint8_t* data, std::size_t size) {
    Checker checker;
    WireCheck result;
    // After a failure the bound covers only what was read up to there. Empty input passes, with
    // kHeadText as its bound.
    if (!checker.payload(data, data + size)) result.error = checker.error();
    result.has_unlisted = checker.unlisted_seen();
    result.document_bound = checker.document_bound();
    return result;
}

}  // namespace brevmark::sparkplug_b
