#include "encode.h"

#include <google/protobuf/arena.h>

#include "../../json_records.h"
#include "../../json_writer.h"
#include "../../sparkplug_b/payload_io.h"
#include "../metrics/dataset_json.h"
#include "../metrics/datatype_codes.h"
#include "../metrics/int_conversion.h"

namespace brevmark {
namespace {

using sparkplug_b::Payload;
using Metric = sparkplug_b::Payload_Metric;

// Sets the value member the datatype code selects. Returns false when the
// metric ends up without one.
bool set_metric_value(Metric& metric, std::uint32_t code, const JsonValue& value) {
    switch (code) {
        case datatype::kInt8:
        case datatype::kInt16:
        case datatype::kInt32:
        case datatype::kUInt8:
        case datatype::kUInt16:
        case datatype::kUInt32:
            metric.set_int_value(to_int_value(value));
            return true;
        case datatype::kInt64:
        case datatype::kUInt64:
        case datatype::kDateTime:
            metric.set_long_value(to_long_value(value));
            return true;
        case datatype::kFloat:
            metric.set_float_value(to_float_value(value));
            return true;
        case datatype::kDouble:
            metric.set_double_value(value.is_number() ? value.number_as_double() : 0.0);
            return true;
        case datatype::kBoolean:
            metric.set_boolean_value(value.is_bool() && value.as_bool());
            return true;
        case datatype::kDataSet:
            if (json_to_dataset(value, *metric.mutable_dataset_value())) return true;
            metric.clear_value();
            return false;
        default:
            metric.set_string_value(compact_text(value));
            return true;
    }
}

}  // namespace

Result<std::string> encode_payload_internal(std::uint64_t timestamp, std::uint64_t seq, std::string_view metrics_json) {
    using R = Result<std::string>;
    alignas(16) char first_block[16 * 1024];
    google::protobuf::ArenaOptions options;
    options.initial_block = first_block;
    options.initial_block_size = sizeof first_block;
    google::protobuf::Arena arena(options);
    Payload* payload = google::protobuf::Arena::CreateMessage<Payload>(&arena);
    payload->set_timestamp(timestamp);
    payload->set_seq(seq);

    // Each metric is built as soon as its element is read; a failure later
    // in the text discards the whole payload.
    std::string problem = read_metrics_json(metrics_json, [&](MetricJson& source) {
        Metric* metric = payload->add_metrics();
        if (source.name) metric->set_name(std::move(*source.name));
        if (source.alias) metric->set_alias(*source.alias);
        metric->set_timestamp(timestamp);
        if (source.datatype) metric->set_datatype(*source.datatype);
        bool has_value = source.value &&
                         set_metric_value(*metric, source.datatype.value_or(datatype::kString), *source.value);
        metric->set_is_null(!has_value);
    });
    if (!problem.empty()) return R::failure("Invalid metrics JSON: " + problem);

    std::string out;
    problem = sparkplug_b::serialize_payload(*payload, out);
    if (!problem.empty()) return R::failure("Protobuf encoding error: " + problem);
    return R::success(std::move(out));
}

}  // namespace brevmark
