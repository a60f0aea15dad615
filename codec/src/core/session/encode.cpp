#include "encode.h"

#include <google/protobuf/arena.h>

#include <climits>

#include "../../json_records.h"
#include "../../json_writer.h"
#include "../../sparkplug_b/wire_writer.h"
#include "../metrics/dataset_json.h"
#include "../metrics/datatype_codes.h"
#include "../metrics/int_conversion.h"

namespace brevmark {
namespace {

using namespace sparkplug_b;

// Field numbers of Payload and Metric.
constexpr std::uint32_t kPayloadTimestamp = 1, kPayloadMetrics = 2, kPayloadSeq = 3;
constexpr std::uint32_t kName = 1, kAlias = 2, kTimestamp = 3, kDatatype = 4, kIsNull = 7;
constexpr std::uint32_t kIntValue = 10, kLongValue = 11, kFloatValue = 12, kDoubleValue = 13, kBooleanValue = 14,
                        kStringValue = 15, kDatasetValue = 17;

// Appends the value member the datatype code selects. Returns false when
// the metric gets none, or sets problem when the member cannot be encoded.
bool put_value(std::string& out, std::uint32_t code, const JsonValue& value, std::string& problem) {
    switch (code) {
        case datatype::kInt8:
        case datatype::kInt16:
        case datatype::kInt32:
        case datatype::kUInt8:
        case datatype::kUInt16:
        case datatype::kUInt32:
            put_uint(out, kIntValue, to_int_value(value));
            return true;
        case datatype::kInt64:
        case datatype::kUInt64:
        case datatype::kDateTime:
            put_uint(out, kLongValue, to_long_value(value));
            return true;
        case datatype::kFloat:
            put_float(out, kFloatValue, to_float_value(value));
            return true;
        case datatype::kDouble:
            put_double(out, kDoubleValue, value.is_number() ? value.number_as_double() : 0.0);
            return true;
        case datatype::kBoolean:
            put_bool(out, kBooleanValue, value.is_bool() && value.as_bool());
            return true;
        case datatype::kDataSet: {
            alignas(16) char first_block[8 * 1024];
            google::protobuf::ArenaOptions options;
            options.initial_block = first_block;
            options.initial_block_size = sizeof first_block;
            google::protobuf::Arena arena(options);
            auto* dataset = google::protobuf::Arena::CreateMessage<DataSet>(&arena);
            if (!json_to_dataset(value, *dataset)) return false;
            std::size_t required = dataset->ByteSizeLong();
            if (required > static_cast<std::size_t>(INT_MAX)) {
                problem = "DataSet: encoding needs " + std::to_string(required) + " bytes, room for " +
                          std::to_string(INT_MAX);
                return true;
            }
            put_key(out, kDatasetValue, 2);
            put_varint(out, required);
            std::size_t start = out.size();
            out.resize(start + required);
            dataset->SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + start));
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

}  // namespace

Result<std::string> encode_payload_internal(std::uint64_t timestamp, std::uint64_t seq, std::string_view metrics_json) {
    using R = Result<std::string>;
    // The payload is written field by field in tag order: timestamp, each
    // metric as soon as its element is read, seq. Each metric: name, alias,
    // timestamp, datatype, is_null, value member.
    std::string out;
    out.reserve(64 + metrics_json.size());
    put_uint(out, kPayloadTimestamp, timestamp);
    std::string dataset_member;
    std::string problem;
    std::string json_problem = read_metrics_json(metrics_json, [&](MetricJson& m) {
        if (!problem.empty()) return;
        std::uint32_t code = m.datatype.value_or(datatype::kString);
        // Only a data set can end up without its member: build it first.
        bool has_value = m.value.has_value();
        if (has_value && code == datatype::kDataSet) {
            dataset_member.clear();
            has_value = put_value(dataset_member, code, *m.value, problem);
        }
        // The metric body goes straight into the output behind a one-byte
        // length, moved up in the rare case its length needs more bytes.
        put_key(out, kPayloadMetrics, 2);
        std::size_t length_at = out.size();
        out.push_back(0);
        if (m.name) put_length_delimited(out, kName, *m.name);
        if (m.alias) put_uint(out, kAlias, *m.alias);
        put_uint(out, kTimestamp, timestamp);
        if (m.datatype) put_uint(out, kDatatype, *m.datatype);
        put_bool(out, kIsNull, !has_value);
        if (has_value) {
            if (code == datatype::kDataSet) out += dataset_member;
            else put_value(out, code, *m.value, problem);
        }
        std::size_t length = out.size() - length_at - 1;
        if (length < 0x80) {
            out[length_at] = static_cast<char>(length);
        } else {
            std::string prefix;
            put_varint(prefix, length);
            out.replace(length_at, 1, prefix);
        }
    });
    if (!json_problem.empty()) return R::failure("Invalid metrics JSON: " + json_problem);
    if (!problem.empty()) return R::failure("Protobuf encoding error: " + problem);
    put_uint(out, kPayloadSeq, seq);
    return R::success(std::move(out));
}

}  // namespace brevmark
