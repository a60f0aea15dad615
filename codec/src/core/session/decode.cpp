#include "decode.h"

#include <google/protobuf/arena.h>

#include "../../json_writer.h"
#include "../../sparkplug_b/payload_io.h"
#include "../metrics/dataset_json.h"

namespace brevmark {
namespace {

using sparkplug_b::Payload;
using Metric = sparkplug_b::Payload_Metric;

// The value member of a metric; the datatype code is not consulted.
void write_metric_value(std::string& out, const Metric& metric) {
    switch (metric.value_case()) {
        case Metric::kIntValue: write_json_unsigned(out, metric.int_value()); break;
        case Metric::kLongValue: write_json_unsigned(out, metric.long_value()); break;
        case Metric::kFloatValue: write_json_double(out, static_cast<double>(metric.float_value())); break;
        case Metric::kDoubleValue: write_json_double(out, metric.double_value()); break;
        case Metric::kBooleanValue: write_json_bool(out, metric.boolean_value()); break;
        case Metric::kStringValue: write_json_string(out, metric.string_value()); break;
        case Metric::kBytesValue: {
            out.push_back('[');
            const std::string& bytes = metric.bytes_value();
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (i) out.push_back(',');
                write_json_unsigned(out, static_cast<unsigned char>(bytes[i]));
            }
            out.push_back(']');
            break;
        }
        case Metric::kDatasetValue: write_dataset_json(out, metric.dataset_value()); break;
        default: write_json_null(out); break;  // none, template, extension
    }
}

// The DecodedPayloadJson record, written straight from the decoded message:
// keys timestamp, seq, metrics; each metric name, alias, datatype, value;
// every key present, absent fields as null.
void write_decoded_payload(std::string& out, const Payload& payload) {
    out.append("{\"timestamp\":");
    if (payload.has_timestamp()) write_json_unsigned(out, payload.timestamp());
    else write_json_null(out);
    out.append(",\"seq\":");
    if (payload.has_seq()) write_json_unsigned(out, payload.seq());
    else write_json_null(out);
    out.append(",\"metrics\":[");
    bool first = true;
    for (const Metric& metric : payload.metrics()) {
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"name\":");
        if (metric.has_name()) write_json_string(out, metric.name());
        else write_json_null(out);
        out.append(",\"alias\":");
        if (metric.has_alias()) write_json_unsigned(out, metric.alias());
        else write_json_null(out);
        out.append(",\"datatype\":");
        if (metric.has_datatype()) write_json_unsigned(out, metric.datatype());
        else write_json_null(out);
        out.append(",\"value\":");
        write_metric_value(out, metric);
        out.push_back('}');
    }
    out.append("]}");
}

}  // namespace

Result<std::string> decode_payload_internal(std::vector<std::uint8_t> payload) {
    using R = Result<std::string>;
    // The message tree lives on an arena whose first block is on the stack;
    // small payloads decode without touching the heap for the tree.
    alignas(16) char first_block[16 * 1024];
    google::protobuf::ArenaOptions options;
    options.initial_block = first_block;
    options.initial_block_size = sizeof first_block;
    google::protobuf::Arena arena(options);
    Payload* message = google::protobuf::Arena::CreateMessage<Payload>(&arena);

    std::string problem = sparkplug_b::parse_payload(payload.data(), payload.size(), *message);
    std::vector<std::uint8_t>().swap(payload);  // the input is released here on every path
    if (!problem.empty()) return R::failure("Protobuf decoding error: " + problem);

    std::string out;
    out.reserve(128);
    write_decoded_payload(out, *message);
    return R::success(std::move(out));
}

}  // namespace brevmark
