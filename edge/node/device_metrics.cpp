/*
 * Keeps the last published state of a device's metrics and writes it out as JSON arrays for births
 * and data messages. apply() compares new readings with that state, updates it and returns the
 * indexes that changed; dataMetrics() then takes such indexes and writes the values as they now
 * stand. metrics_ and addresses_ are filled in the same order, so one index serves both, and
 * readings are matched to metrics by position, not by name.
 */
#include "edge/node/device_metrics.h"

#include "edge/sparkplug/metric_json.h"

#include <cmath>

namespace tarnel::edge {

std::uint32_t datatypeOfReading(std::string_view gatewayType) {
    if (gatewayType == "int") return datatype::kInt64;
    if (gatewayType == "float") return datatype::kDouble;
    if (gatewayType == "boolean") return datatype::kBoolean;
    if (gatewayType == "dataset") return datatype::kDataSet;
    return datatype::kString;
}

namespace {

std::optional<double> number(const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::int64: return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_: return v.get_double();
    default: return std::nullopt;
    }
}

// A change worth publishing: any difference, or for two numbers with a
// deadband, a difference beyond it.
bool differs(const boost::json::value& last, const boost::json::value& now, const std::optional<double>& deadband) {
    if (deadband) {
        auto a = number(last), b = number(now);
        // The difference must exceed the deadband: with 0.5 and a last value of 10.0, 10.5 is no
        // change and 10.6 is one.
        if (a && b) return std::fabs(*a - *b) > *deadband;
    }
    return last != now;
}

}  // namespace

DeviceMetrics::DeviceMetrics(const std::vector<MetricSettings>& metrics) {
    metrics_.reserve(metrics.size());
    addresses_.reserve(metrics.size());
    for (const MetricSettings& s : metrics) {
        MetricState m;
        m.settings = s;
        m.datatype = s.datatype;
        metrics_.push_back(std::move(m));
        addresses_.push_back(s.address);
    }
}

std::optional<std::size_t> DeviceMetrics::find(std::string_view name) const {
    for (std::size_t i = 0; i < metrics_.size(); ++i)
        if (metrics_[i].settings.name == name) return i;
    return std::nullopt;
}

DeviceMetrics::Changes DeviceMetrics::apply(const std::vector<ReadItem>& items, std::uint64_t readAt,
                                            const std::vector<std::size_t>* only) {
    Changes out;
    const std::size_t n = only ? only->size() : metrics_.size();
    for (std::size_t k = 0; k < n && k < items.size(); ++k) {
        MetricState& m = metrics_[only ? (*only)[k] : k];
        const ReadItem& item = items[k];
        bool changed;
        if (!item.error.empty()) {
            // The first reading and a turn from good to bad count as changes; further failures do
            // not, and leave readAt at the first one.
            changed = !m.read || m.good;
            m.good = false;
            m.recovered = false;
            m.value = nullptr;
        } else {
            if (!m.datatype) {
                m.datatype = datatypeOfReading(item.datatype);
                out.typeLearned = m.read;  // a birth already went out without it
            }
            changed = !m.read || !m.good || differs(m.value, item.value, m.settings.deadband);
            // A value within the deadband is not stored, so slow drift adds up against the last
            // published one: with 0.5, after 10.0 a reading of 10.3 is passed over and 10.6 is
            // published.
            if (changed) {
                // Worked out before good is set below, since it needs the old quality.
                m.recovered = m.read && !m.good;
                m.value = item.value;
            }
            m.good = true;
        }
        m.read = true;
        if (changed) {
            m.readAt = readAt;
            out.changed.push_back(only ? (*only)[k] : k);
        }
    }
    return out;
}

namespace {

// The value points into m, so the result must not outlive it; a type not yet learned goes out as
// string.
MetricOut outOf(const MetricState& m, std::uint64_t timestamp) {
    MetricOut o;
    o.name = m.settings.name;
    o.datatype = m.datatype.value_or(datatype::kString);
    o.value = m.good ? &m.value : nullptr;
    o.timestamp = timestamp;
    return o;
}

}  // namespace

std::string DeviceMetrics::birthMetrics(std::uint64_t now) const {
    std::string out;
    out.reserve(64 * metrics_.size() + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < metrics_.size(); ++i) {
        if (i) out.push_back(',');
        const MetricState& m = metrics_[i];
        // A metric not read yet has no time of its own, so it takes the birth's time and goes out
        // without a value or a quality.
        MetricOut o = outOf(m, m.read ? m.readAt : now);
        if (m.read && !m.good) o.quality = kQualityBad;
        appendMetric(out, o);
    }
    out.push_back(']');
    return out;
}

std::string DeviceMetrics::dataMetrics(const std::vector<std::size_t>& which, bool historical) const {
    std::string out;
    out.reserve(64 * which.size() + 2);
    out.push_back('[');
    for (std::size_t k = 0; k < which.size(); ++k) {
        if (k) out.push_back(',');
        const MetricState& m = metrics_[which[k]];
        MetricOut o = outOf(m, m.readAt);
        // Good quality is written out just after a recovery; otherwise a good metric leaves it
        // unset.
        if (!m.good) o.quality = kQualityBad;
        else if (m.recovered) o.quality = kQualityGood;
        o.historical = historical;
        appendMetric(out, o);
    }
    out.push_back(']');
    return out;
}

}  // namespace tarnel::edge
