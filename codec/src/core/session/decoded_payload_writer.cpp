#include "decoded_payload_writer.h"

#include <optional>

#include "../../json_writer.h"
#include "../metrics/dataset_json.h"

namespace brevmark {
namespace {

using Metric = sparkplug_b::Payload_Metric;
using sparkplug_b::ValueView;

template <class T>
void write_optional_unsigned(std::string& out, const std::optional<T>& v) {
    if (v) write_json_unsigned(out, *v);
    else write_json_null(out);
}

void write_byte_array(std::string& out, std::string_view bytes) {
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        write_json_unsigned(out, static_cast<unsigned char>(bytes[i]));
    }
    out.push_back(']');
}

void write_value(std::string& out, const ValueView& value) {
    using M = ValueView::Member;
    switch (value.member) {
        case M::Int:
        case M::Long: write_json_unsigned(out, value.integer); break;
        case M::Float: write_json_double(out, static_cast<double>(value.single)); break;
        case M::Double: write_json_double(out, value.dbl); break;
        case M::Boolean: write_json_bool(out, value.integer != 0); break;
        case M::String: write_json_string(out, value.text); break;
        case M::Bytes: write_byte_array(out, value.text); break;
        case M::DataSet: write_dataset_json(out, sparkplug_b::read_dataset(value.dataset_parts)); break;
        default: write_json_null(out); break;  // none, template, extension
    }
}

void write_value(std::string& out, const Metric& metric) {
    switch (metric.value_case()) {
        case Metric::kIntValue: write_json_unsigned(out, metric.int_value()); break;
        case Metric::kLongValue: write_json_unsigned(out, metric.long_value()); break;
        case Metric::kFloatValue: write_json_double(out, static_cast<double>(metric.float_value())); break;
        case Metric::kDoubleValue: write_json_double(out, metric.double_value()); break;
        case Metric::kBooleanValue: write_json_bool(out, metric.boolean_value()); break;
        case Metric::kStringValue: write_json_string(out, metric.string_value()); break;
        case Metric::kBytesValue: write_byte_array(out, metric.bytes_value()); break;
        case Metric::kDatasetValue: write_dataset_json(out, metric.dataset_value()); break;
        default: write_json_null(out); break;
    }
}

template <class OptName, class OptAlias, class OptDatatype, class Value>
void write_metric(std::string& out, const OptName& name, const OptAlias& alias, const OptDatatype& datatype,
                  const Value& value) {
    out.append("{\"name\":");
    if (name) write_json_string(out, *name);
    else write_json_null(out);
    out.append(",\"alias\":");
    write_optional_unsigned(out, alias);
    out.append(",\"datatype\":");
    write_optional_unsigned(out, datatype);
    out.append(",\"value\":");
    write_value(out, value);
    out.push_back('}');
}

template <class OptU64>
void write_head(std::string& out, const OptU64& timestamp, const OptU64& seq) {
    out.append("{\"timestamp\":");
    write_optional_unsigned(out, timestamp);
    out.append(",\"seq\":");
    write_optional_unsigned(out, seq);
    out.append(",\"metrics\":[");
}

template <class T>
std::optional<T> present(bool has, T value) {
    return has ? std::optional<T>(value) : std::nullopt;
}

}  // namespace

void write_decoded_payload(std::string& out, sparkplug_b::Bytes payload) {
    sparkplug_b::PayloadHead head = sparkplug_b::read_payload_head(payload);
    write_head(out, head.timestamp, head.seq);
    bool first = true;
    sparkplug_b::for_each_metric(payload, [&](const sparkplug_b::MetricView& m) {
        if (!first) out.push_back(',');
        first = false;
        write_metric(out, m.name, m.alias, m.datatype, m.value);
    });
    out.append("]}");
}

void write_decoded_payload(std::string& out, const sparkplug_b::Payload& payload) {
    write_head(out, present(payload.has_timestamp(), payload.timestamp()), present(payload.has_seq(), payload.seq()));
    bool first = true;
    for (const Metric& m : payload.metrics()) {
        if (!first) out.push_back(',');
        first = false;
        std::optional<std::string_view> name = present<std::string_view>(m.has_name(), m.name());
        write_metric(out, name, present(m.has_alias(), m.alias()), present(m.has_datatype(), m.datatype()), m);
    }
    out.append("]}");
}

}  // namespace brevmark
