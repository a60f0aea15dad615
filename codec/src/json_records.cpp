#include "json_records.h"

#include <limits>
#include <utility>

#include "json_reader.h"

namespace brevmark {
namespace {

// Each reader returns false with a problem text when the item breaks the rules.
bool read_name(JsonValue& item, std::optional<std::string>& out, std::string& problem) {
    if (item.is_null()) return true;
    if (!item.is_string()) {
        problem = "name must be a string or null";
        return false;
    }
    out = std::move(item.as_string());
    return true;
}

bool read_unsigned(const JsonValue& item, std::uint64_t max, const char* key, std::optional<std::uint64_t>& out,
                   std::string& problem) {
    if (item.is_null()) return true;
    if (!item.is_unsigned() || item.as_unsigned() > max) {
        problem = std::string(key) + " must be an integer from 0 to " + std::to_string(max) + " or null";
        return false;
    }
    out = item.as_unsigned();
    return true;
}

bool read_metric(JsonValue& element, std::size_t index, MetricJson& metric, std::string& problem) {
    JsonValue* name = nullptr;
    JsonValue* alias = nullptr;
    JsonValue* datatype = nullptr;
    JsonValue* value = nullptr;
    if (element.is_object()) {
        // Members are sorted and, at this level, unique.
        for (JsonMember& m : element.as_object()) {
            if (m.key == "name") name = &m.value;
            else if (m.key == "alias") alias = &m.value;
            else if (m.key == "datatype") datatype = &m.value;
            else if (m.key == "value") value = &m.value;
        }
    } else if (element.is_array()) {
        auto& items = element.as_array();
        if (items.size() != 4) {
            problem = "metric " + std::to_string(index) + ": an array must hold exactly name, alias, datatype and value";
            return false;
        }
        name = &items[0];
        alias = &items[1];
        datatype = &items[2];
        value = &items[3];
    } else {
        problem = "metric " + std::to_string(index) + ": must be an object or an array";
        return false;
    }
    std::string why;
    std::optional<std::uint64_t> code;
    if ((name && !read_name(*name, metric.name, why)) ||
        (alias && !read_unsigned(*alias, std::numeric_limits<std::uint64_t>::max(), "alias", metric.alias, why)) ||
        (datatype && !read_unsigned(*datatype, std::numeric_limits<std::uint32_t>::max(), "datatype", code, why))) {
        problem = "metric " + std::to_string(index) + ": " + why;
        return false;
    }
    if (code) metric.datatype = static_cast<std::uint32_t>(*code);
    if (value && !value->is_null()) metric.value = std::move(*value);
    return true;
}

}  // namespace

Result<std::vector<MetricJson>> read_metrics_json(std::string_view text) {
    using R = Result<std::vector<MetricJson>>;
    // Level 2 holds the metric objects, where a repeated key is an error.
    JsonReadResult read = read_json(text, JsonReadOptions{2});
    if (!read.ok()) return R::failure(read.error);
    if (!read.value.is_array()) return R::failure("the metrics must be a JSON array");
    auto& elements = read.value.as_array();
    std::vector<MetricJson> metrics(elements.size());
    std::string problem;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (!read_metric(elements[i], i, metrics[i], problem)) return R::failure(problem);
    }
    return R::success(std::move(metrics));
}

}  // namespace brevmark
