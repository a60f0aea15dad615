// Zero-copy reading of an encoded Payload that passed check_payload_wire:
// the fields that decoding to JSON shows, as views into the input bytes,
// with the same outcome as parsing into messages (a later scalar replaces an
// earlier one, a oneof member replaces another, a repeated data set member
// merges into the one before it, unlisted fields are skipped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace brevmark::sparkplug_b {

using Bytes = std::string_view;

struct PayloadHead {
    std::optional<std::uint64_t> timestamp;
    std::optional<std::uint64_t> seq;
};

// The set member of a oneof value (Metric, DataSetValue), with its content.
struct ValueView {
    enum class Member { None, Int, Long, Float, Double, Boolean, String, Bytes, DataSet, Template, Extension };
    Member member = Member::None;
    std::uint64_t integer = 0;  // Int (low 32 bits), Long, Boolean (non-zero)
    float single = 0;
    double dbl = 0;
    Bytes text;  // String, Bytes
    // DataSet: the bodies of the data set member, merged in this order.
    std::vector<Bytes> dataset_parts;
};

struct MetricView {
    std::optional<Bytes> name;
    std::optional<std::uint64_t> alias;
    std::optional<std::uint32_t> datatype;
    ValueView value;
};

struct DataSetView {
    std::vector<Bytes> columns;
    std::vector<std::vector<ValueView>> rows;  // cells: None, Int, Long, Float, Double, Boolean, String
};

PayloadHead read_payload_head(Bytes payload);

// Calls visit for each element of Payload.metrics, in order. The view is
// reused between calls.
void for_each_metric(Bytes payload, const std::function<void(const MetricView&)>& visit);

DataSetView read_dataset(const std::vector<Bytes>& parts);

}  // namespace brevmark::sparkplug_b
