/*
 * Prints an encoded payload as a JSON document in one pass over its metrics. The value's form
 * follows the member found in the bytes, so a metric whose datatype disagrees with its member
 * still prints what was sent.
 */
#include "decoded_payload_writer.h"

#include "../metrics/dataset_json.h"
#include "decoded_payload_text.h"

namespace brevmark {
namespace {

using sparkplug_b::ValueView;

void write_value(MallocText& out, const ValueView& value) {
    using M = ValueView::Member;
    switch (value.member) {
        case M::Int:
        case M::Long: write_json_unsigned(out, value.integer); break;
        case M::Float: write_json_double(out, static_cast<double>(value.single)); break;
        case M::Double: write_json_double(out, value.dbl); break;
        case M::Boolean: write_json_bool(out, value.integer != 0); break;
        case M::String: write_json_string(out, value.text); break;
        case M::Bytes: decoded_text::byte_array(out, value.text); break;
        // The data set is read from its encoded parts only when its metric is printed.
        case M::DataSet: write_dataset_json(out, sparkplug_b::read_dataset(value.dataset_parts)); break;
        default: write_json_null(out); break;  // none, template, extension
    }
}

}  // namespace

void write_decoded_payload(MallocText& out, sparkplug_b::Bytes payload) {
    // Read ahead of the metrics because the document shows seq before them, while an encoder
    // writing in field order puts it last.
    sparkplug_b::PayloadHead head = sparkplug_b::read_payload_head(payload);
    decoded_text::head(out, head.timestamp, head.seq);
    bool first = true;
    sparkplug_b::for_each_metric(payload, [&](const sparkplug_b::MetricView& m) {
        if (!first) out.push_back(',');
        first = false;
        decoded_text::metric(out, m.name, m.alias, m.datatype, [&](MallocText& o) { write_value(o, m.value); });
    });
    // Closes the metrics array and the object that head opened.
    out.append("]}");
}

}  // namespace brevmark
