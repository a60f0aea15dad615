// The text of the decoded document, shared by the writer from encoded bytes
// and the one from messages that tests compare it with: keys timestamp, seq
// and metrics; each metric name, alias, datatype and value; every key
// present, absent fields as null.
#pragma once

#include <optional>
#include <string_view>

#include "../../json_writer.h"

namespace brevmark::decoded_text {

template <class Out, class T>
void optional_unsigned(Out& out, const std::optional<T>& v) {
    if (v) write_json_unsigned(out, *v);
    else write_json_null(out);
}

template <class Out>
void byte_array(Out& out, std::string_view bytes) {
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        write_json_unsigned(out, static_cast<unsigned char>(bytes[i]));
    }
    out.push_back(']');
}

// write_value(out) writes the metric's value.
template <class Out, class OptName, class OptAlias, class OptDatatype, class WriteValue>
void metric(Out& out, const OptName& name, const OptAlias& alias, const OptDatatype& datatype,
            WriteValue write_value) {
    out.append("{\"name\":");
    if (name) write_json_string(out, *name);
    else write_json_null(out);
    out.append(",\"alias\":");
    optional_unsigned(out, alias);
    out.append(",\"datatype\":");
    optional_unsigned(out, datatype);
    out.append(",\"value\":");
    write_value(out);
    out.push_back('}');
}

template <class Out, class OptU64>
void head(Out& out, const OptU64& timestamp, const OptU64& seq) {
    out.append("{\"timestamp\":");
    optional_unsigned(out, timestamp);
    out.append(",\"seq\":");
    optional_unsigned(out, seq);
    out.append(",\"metrics\":[");
}

}  // namespace brevmark::decoded_text
