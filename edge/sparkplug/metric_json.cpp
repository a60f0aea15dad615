/*
 * Appends metric objects as JSON text straight to the caller's string, without building a document
 * first. appendMetric writes the fixed keys, and appendValue picks the form of the value from its
 * JSON kind.
 */
#include "edge/sparkplug/metric_json.h"

#include <boost/json/serialize.hpp>

#include <charconv>

namespace tarnel::edge {


namespace {

template <typename Int>
void appendInt(std::string& out, Int v) {
    // A 64-bit integer takes at most 20 characters, so the conversion cannot fail and ec is
    // ignored. to_chars writes no terminator, hence the append up to end.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

void appendValue(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::int64: appendInt(out, v.get_int64()); break;
    case boost::json::kind::uint64: appendInt(out, v.get_uint64()); break;
    case boost::json::kind::double_: {
        // The shortest text that reads back as the same double.
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
        (void)ec;
        out.append(buf, end);
        break;
    }
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case boost::json::kind::null: out.append("null"); break;
    // Strings, arrays and objects, where serialize takes care of the escaping.
    default: out.append(boost::json::serialize(v)); break;
    }
}

}  // namespace

void appendMetric(std::string& out, const MetricOut& m) {
    out.append("{\"name\":");
    appendJsonString(out, m.name);
    out.append(",\"datatype\":");
    appendInt(out, m.datatype);
    out.append(",\"timestamp\":");
    appendInt(out, m.timestamp);
    out.append(",\"value\":");
    if (m.value) appendValue(out, *m.value);
    else out.append("null");
    if (m.historical) out.append(",\"is_historical\":true");
    // Tests whether a quality is set, not its value, so kQualityBad, which is 0, is still written.
    if (m.quality) {
        out.append(",\"properties\":{\"Quality\":{\"type\":3,\"value\":");
        appendInt(out, *m.quality);
        out.append("}}");
    }
    out.push_back('}');
}

}  // namespace tarnel::edge
