#include "encode.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../../json_records.h"
#include "../../json_writer.h"
#include "../../metrics_json_reader.h"
#include "../../sparkplug_b/datatype_codes.h"
#include "../../sparkplug_b/wire_writer.h"
#include "../../usual_metrics_json_reader.h"
#include "../metrics/dataset_json.h"
#include "../metrics/int_conversion.h"
#include "../metrics/property_set.h"

namespace brevmark {
namespace {

using namespace sparkplug_b;

// Field numbers of Payload and Metric.
constexpr std::uint32_t kPayloadTimestamp = 1, kPayloadMetrics = 2, kPayloadSeq = 3;
constexpr std::uint32_t kName = 1, kAlias = 2, kTimestamp = 3, kDatatype = 4, kIsHistorical = 5, kIsTransient = 6,
                        kIsNull = 7, kProperties = 9;
// int_value; long, float, double and boolean values follow it.
constexpr std::uint32_t kIntValue = 10, kStringValue = 15, kDatasetValue = 17;

// The data set member from its encoded body, unless the body is beyond
// what a protobuf message may hold.
void put_dataset_member(std::string& out, const std::string& body, std::string& problem) {
    if (body.size() > static_cast<std::size_t>(INT_MAX)) {
        problem = "DataSet: encoding needs " + std::to_string(body.size()) + " bytes, room for " + std::to_string(INT_MAX);
        return;
    }
    put_length_delimited(out, kDatasetValue, body);
}

// The properties member of a metric, unless its body is beyond what a
// protobuf message may hold.
void put_properties_member(std::string& out, const JsonValue& properties, std::string& problem) {
    std::string body;
    put_property_set_body(properties, body);
    if (body.size() > static_cast<std::size_t>(INT_MAX)) {
        problem =
            "PropertySet: encoding needs " + std::to_string(body.size()) + " bytes, room for " + std::to_string(INT_MAX);
        return;
    }
    put_length_delimited(out, kProperties, body);
}

// The data set member of rows the reader took without a value tree.
void put_dataset_rows(std::string& out, const std::vector<JsonRow>& rows, std::string& problem) {
    std::string body;
    // Room for rows of numbers: about 12 bytes a cell.
    body.reserve(64 + rows.size() * (4 + 12 * rows.front().size()));
    put_dataset_rows_body(rows, body);
    put_dataset_member(out, body, problem);
}

// Appends the value member of a data set or of a datatype written as text;
// numbers and booleans go through write_scalar_value. Returns false when
// the metric gets no member, or sets problem when it cannot be encoded.
bool put_value(std::string& out, std::uint32_t code, const JsonValue& value, std::string& problem) {
    switch (code) {
        case datatype::kDataSet: {
            std::string body;
            if (!put_dataset_body(value, body)) return false;
            put_dataset_member(out, body, problem);
            return true;
        }
        default:
            if (value.is_string()) {
                put_length_delimited(out, kStringValue, value.as_string());
            } else {
                put_length_delimited(out, kStringValue, compact_text(value));
            }
            return true;
    }
}

// The payload bytes in a malloc'd buffer, written through pointers into
// room made ahead.
class Output {
public:
    explicit Output(std::size_t expected) { grow(expected); }
    // Room for n more bytes at the end of the contents.
    char* room(std::size_t n) {
        if (capacity_ - used_ < n) grow(std::max(capacity_ * 2, used_ + n));
        return bytes_.get() + used_;
    }
    void commit(const char* end) { used_ = static_cast<std::size_t>(end - bytes_.get()); }
    void append(std::string_view text) {
        char* p = room(text.size());
        if (!text.empty()) std::memcpy(p, text.data(), text.size());
        used_ += text.size();
    }
    std::size_t size() const { return used_; }
    char* at(std::size_t offset) { return bytes_.get() + offset; }
    PayloadBytes take() {
        return PayloadBytes{std::unique_ptr<std::uint8_t, FreeBytes>(reinterpret_cast<std::uint8_t*>(bytes_.release())),
                            used_};
    }

private:
    struct FreeChars {
        void operator()(char* p) const { std::free(p); }
    };
    void grow(std::size_t capacity) {
        char* p = static_cast<char*>(std::realloc(bytes_.get(), capacity));
        if (p == nullptr) throw std::bad_alloc();
        static_cast<void>(bytes_.release());
        bytes_.reset(p);
        capacity_ = capacity;
    }
    std::unique_ptr<char, FreeChars> bytes_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

// Writes the payload field by field in tag order: timestamp, each metric as
// soon as its element is read, seq. Each metric: name, alias, timestamp,
// datatype, is_historical, is_transient, is_null, properties, value member
// (the flags and properties only when the reading gave them, which only the
// extended reading does).
class PayloadWriter {
public:
    PayloadWriter(std::uint64_t timestamp, std::size_t text_size) : out_(64 + text_size) {
        out_.commit(write_uint(out_.room(11), kPayloadTimestamp, timestamp));
        // The timestamp member is the same in every metric: written once here.
        timestamp_size_ =
            static_cast<std::size_t>(write_uint(timestamp_member_, kTimestamp, timestamp) - timestamp_member_);
    }

    void add(MetricJson& m) {
        if (!problem_.empty()) return;
        std::uint32_t code = m.datatype.value_or(datatype::kString);
        // Only a data set can end up without its member: build it first.
        bool has_value = m.value.has_value() || m.rows != nullptr;
        if (m.rows != nullptr) {
            member_.clear();
            put_dataset_rows(member_, *m.rows, problem_);
        } else if (has_value && code == datatype::kDataSet) {
            member_.clear();
            has_value = put_value(member_, code, *m.value, problem_);
        }
        // The metric body goes straight into the output behind a one-byte
        // length, moved up in the rare case its length needs more bytes.
        // Room: key and length 2, name 11 plus its text, alias 11,
        // timestamp 11, datatype 6, is_historical 2, is_transient 2,
        // is_null 2, a number or boolean 11.
        std::size_t name_size = m.name ? m.name->size() : 0;
        char* p = out_.room(58 + name_size);
        *p++ = static_cast<char>((kPayloadMetrics << 3) | 2);
        std::size_t length_at = static_cast<std::size_t>(p - out_.at(0));
        *p++ = 0;
        if (m.name) p = write_length_delimited(p, kName, *m.name);
        if (m.alias) p = write_uint(p, kAlias, *m.alias);
        if (m.timestamp) {
            p = write_uint(p, kTimestamp, *m.timestamp);
        } else {
            std::memcpy(p, timestamp_member_, sizeof timestamp_member_);  // room for all 11
            p += timestamp_size_;
        }
        if (m.datatype) p = write_uint(p, kDatatype, *m.datatype);
        if (m.is_historical) p = write_bool(p, kIsHistorical, *m.is_historical);
        if (m.is_transient) p = write_bool(p, kIsTransient, *m.is_transient);
        p = write_bool(p, kIsNull, !has_value);
        if (m.properties) {
            out_.commit(p);
            properties_.clear();
            put_properties_member(properties_, *m.properties, problem_);
            out_.append(properties_);
            p = out_.room(11);  // a number or boolean
        }
        char* end = has_value && code != datatype::kDataSet ? write_scalar_value(p, kIntValue, code, *m.value) : p;
        if (end != nullptr) {
            out_.commit(end);
        } else {
            // A string, or a value written as text.
            out_.commit(p);
            member_.clear();
            put_value(member_, code, *m.value, problem_);
            out_.append(member_);
        }
        if (has_value && code == datatype::kDataSet) out_.append(member_);
        std::size_t length = out_.size() - length_at - 1;
        if (length < 0x80) {
            *out_.at(length_at) = static_cast<char>(length);
        } else {
            char prefix[10];
            std::size_t extra = static_cast<std::size_t>(write_varint(prefix, length) - prefix) - 1;
            out_.room(extra);
            char* body = out_.at(length_at + 1);
            std::memmove(body + extra, body, length);
            std::memcpy(out_.at(length_at), prefix, extra + 1);
            out_.commit(out_.at(out_.size() + extra));
        }
    }

    Result<PayloadBytes> finish(std::uint64_t seq, const std::string& json_problem) {
        using R = Result<PayloadBytes>;
        if (!json_problem.empty()) return R::failure("Invalid metrics JSON: " + json_problem);
        if (!problem_.empty()) return R::failure("Protobuf encoding error: " + problem_);
        out_.commit(write_uint(out_.room(11), kPayloadSeq, seq));
        return R::success(out_.take());
    }

private:
    Output out_;
    char timestamp_member_[11];
    std::size_t timestamp_size_ = 0;
    std::string member_;
    std::string properties_;
    std::string problem_;
};

}  // namespace

Result<PayloadBytes> encode_payload_bytes(std::uint64_t timestamp, std::uint64_t seq, std::string_view metrics_json) {
    {
        // Most lists are read without the general parser; whatever that
        // reading leaves, it leaves whole, and the metrics written so far
        // are dropped with their writer.
        PayloadWriter usual(timestamp, metrics_json.size());
        if (read_usual_metrics_json(metrics_json, [&](MetricJson& m) { usual.add(m); })) return usual.finish(seq, {});
    }
    PayloadWriter general(timestamp, metrics_json.size());
    std::string json_problem = read_metrics_json(metrics_json, [&](MetricJson& m) { general.add(m); });
    return general.finish(seq, json_problem);
}

Result<PayloadBytes> encode_payload_bytes_ext(std::uint64_t timestamp, std::uint64_t seq,
                                              std::string_view metrics_json) {
    // The usual reading knows only the four keys: every list is read by the
    // general reading here.
    PayloadWriter writer(timestamp, metrics_json.size());
    std::string json_problem =
        read_metrics_json(metrics_json, [&](MetricJson& m) { writer.add(m); }, MetricKeys::Extended);
    return writer.finish(seq, json_problem);
}

}  // namespace brevmark
