// The four keys of a metric element (name, alias, datatype and value) as
// slots, and their order when an element is written as an array.
#pragma once

#include <cstring>
#include <string_view>

namespace brevmark {

enum class MetricSlot { Name, Alias, Datatype, Value, Other };

// The slots of a metric given as an array, item by item.
inline constexpr MetricSlot kMetricArrayOrder[] = {MetricSlot::Name, MetricSlot::Alias, MetricSlot::Datatype,
                                                   MetricSlot::Value};

// The slot of a metric's key; any key but the four is Other.
inline MetricSlot metric_slot_of(std::string_view key) {
    switch (key.size()) {
        case 4:
            if (std::memcmp(key.data(), "name", 4) == 0) return MetricSlot::Name;
            break;
        case 5:
            if (std::memcmp(key.data(), "alias", 5) == 0) return MetricSlot::Alias;
            if (std::memcmp(key.data(), "value", 5) == 0) return MetricSlot::Value;
            break;
        case 8:
            if (std::memcmp(key.data(), "datatype", 8) == 0) return MetricSlot::Datatype;
            break;
        default:
            break;
    }
    return MetricSlot::Other;
}

}  // namespace brevmark
