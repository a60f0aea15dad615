/*
 * Converts between protobuf messages and JSON in both directions. Decoding walks the payload's
 * metrics and appends text straight to the output, handing each value to a writer chosen by the
 * oneof case that is set; a data set goes through the shared row writer by way of a thin adapter.
 * The same data set can also be built as a JSON tree, and the two routes have to agree cell by
 * cell. Encoding takes columns and types from the first row and fits every later row to them.
 */
#include "message_documents.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/metrics/dataset_rows.h"
#include "core/metrics/int_conversion.h"
#include "core/session/decoded_payload_text.h"
#include "json_writer.h"
#include "sparkplug_b/datatype_codes.h"

namespace brevmark {
namespace {

using DataSetValue = sparkplug_b::Payload_DataSet_DataSetValue;
using Metric = sparkplug_b::Payload_Metric;

// JSON has no NaN or infinity, so a non-finite float or double becomes null, as does a cell with
// no value set. Integers stay unsigned: a long field with all 64 bits set gives
// 18446744073709551615, not -1.
JsonValue cell_to_json(const DataSetValue& cell) {
    switch (cell.value_case()) {
        case DataSetValue::kIntValue: return JsonValue(static_cast<std::uint64_t>(cell.int_value()));
        case DataSetValue::kLongValue: return JsonValue(static_cast<std::uint64_t>(cell.long_value()));
        case DataSetValue::kFloatValue: {
            double d = cell.float_value();
            return std::isfinite(d) ? JsonValue(d) : JsonValue();
        }
        case DataSetValue::kDoubleValue: {
            double d = cell.double_value();
            return std::isfinite(d) ? JsonValue(d) : JsonValue();
        }
        case DataSetValue::kBooleanValue: return JsonValue(cell.boolean_value());
        case DataSetValue::kStringValue: return JsonValue(cell.string_value());
        default: return JsonValue();
    }
}

// The text counterpart of cell_to_json: a case changed in one must be changed in the other, or
// write_dataset_json stops matching dataset_to_json.
void write_cell(std::string& out, const DataSetValue& cell) {
    switch (cell.value_case()) {
        case DataSetValue::kIntValue: write_json_unsigned(out, cell.int_value()); break;
        case DataSetValue::kLongValue: write_json_unsigned(out, cell.long_value()); break;
        case DataSetValue::kFloatValue: write_json_double(out, static_cast<double>(cell.float_value())); break;
        case DataSetValue::kDoubleValue: write_json_double(out, cell.double_value()); break;
        case DataSetValue::kBooleanValue: write_json_bool(out, cell.boolean_value()); break;
        case DataSetValue::kStringValue: write_json_string(out, cell.string_value()); break;
        default: write_json_null(out); break;
    }
}

// The message form of a data set with the face write_rows reads.
struct MessageRows {
    // Held by reference, as are the rows handed out by rows(), so the data set must outlive this
    // adapter and stay unmodified while it is being written.
    const DataSet& ds;
    struct Row {
        const sparkplug_b::Payload_DataSet_Row& row;
        std::size_t size() const { return static_cast<std::size_t>(row.elements_size()); }
        const DataSetValue& operator[](int i) const { return row.elements(i); }
    };
    const google::protobuf::RepeatedPtrField<std::string>& columns() const { return ds.columns(); }
    std::vector<Row> rows() const {
        std::vector<Row> out;
        out.reserve(static_cast<std::size_t>(ds.rows_size()));
        for (const auto& r : ds.rows()) out.push_back(Row{r});
        return out;
    }
};

// The column's type decides which member is set, whatever the cell itself holds. In a Double
// column a later "x" is stored as 0.0, in a Boolean column a later 1 is stored as false, and a
// String column takes the compact JSON text of the value.
void fill_cell(DataSetValue& cell, std::uint32_t type, const JsonValue& value) {
    switch (type) {
        case datatype::kInt64: cell.set_long_value(to_long_value(value)); break;
        case datatype::kDouble: cell.set_double_value(value.is_number() ? value.number_as_double() : 0.0); break;
        case datatype::kBoolean: cell.set_boolean_value(value.is_bool() && value.as_bool()); break;
        default: cell.set_string_value(compact_text(value)); break;
    }
}

// Goes by the member that is set and not by the metric's datatype. A metric with no value, or with
// a kind not listed here, is written as null.
void write_value(std::string& out, const Metric& metric) {
    switch (metric.value_case()) {
        case Metric::kIntValue: write_json_unsigned(out, metric.int_value()); break;
        case Metric::kLongValue: write_json_unsigned(out, metric.long_value()); break;
        case Metric::kFloatValue: write_json_double(out, static_cast<double>(metric.float_value())); break;
        case Metric::kDoubleValue: write_json_double(out, metric.double_value()); break;
        case Metric::kBooleanValue: write_json_bool(out, metric.boolean_value()); break;
        case Metric::kStringValue: write_json_string(out, metric.string_value()); break;
        case Metric::kBytesValue: decoded_text::byte_array(out, metric.bytes_value()); break;
        case Metric::kDatasetValue: write_dataset_json(out, metric.dataset_value()); break;
        default: write_json_null(out); break;
    }
}

// Tells an absent field from one set to its default, such as a sequence number of 0. The getter
// has already run when has is false, which is harmless because protobuf getters return the default
// for an unset field.
template <class T>
std::optional<T> present(bool has, T value) {
    return has ? std::optional<T>(value) : std::nullopt;
}

}  // namespace

void write_decoded_payload(std::string& out, const sparkplug_b::Payload& payload) {
    decoded_text::head(out, present(payload.has_timestamp(), payload.timestamp()),
                       present(payload.has_seq(), payload.seq()));
    bool first = true;
    for (const Metric& m : payload.metrics()) {
        if (!first) out.push_back(',');
        first = false;
        // The view points into the metric's own string, so no name is copied; it is used only
        // while the payload is alive.
        std::optional<std::string_view> name = present<std::string_view>(m.has_name(), m.name());
        decoded_text::metric(out, name, present(m.has_alias(), m.alias()), present(m.has_datatype(), m.datatype()),
                             [&](std::string& o) { write_value(o, m); });
    }
    // Closes the metrics array and the document that head left open, also when there are no
    // metrics.
    out.append("]}");
}

JsonValue dataset_to_json(const DataSet& dataset) {
    JsonArray rows;
    rows.reserve(static_cast<std::size_t>(dataset.rows_size()));
    for (const auto& row : dataset.rows()) {
        JsonObject members;
        // A row may be shorter or longer than the column list. With 3 columns, a row of 2 elements
        // gives 2 members and a row of 5 gives 3.
        int n = std::min(row.elements_size(), dataset.columns_size());
        members.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) members.push_back(JsonMember{dataset.columns(i), cell_to_json(row.elements(i))});
        normalize_object(members);
        rows.emplace_back(std::move(members));
    }
    return JsonValue(std::move(rows));
}

void write_dataset_json(std::string& out, const DataSet& dataset) {
    dataset_rows::write_rows(out, MessageRows{dataset}, write_cell);
}

bool json_to_dataset(const JsonValue& value, DataSet& out) {
    // Cleared before the shape is checked, so a refusal leaves nothing behind from an earlier use.
    out.Clear();
    std::vector<dataset_rows::RowView> rows;
    if (!dataset_rows::rows_of(value, rows)) return false;
    // Needs at least one row, which rows_of must guarantee when it returns true. The reference
    // also relies on rows not being changed below.
    const dataset_rows::RowView& first = rows.front();
    std::vector<std::uint32_t> types;
    types.reserve(first.size());
    out.set_num_of_columns(first.size());
    for (const auto& [name, cell] : first) {
        out.add_columns(std::string(name));
        types.push_back(dataset_rows::column_type(cell));
        out.add_types(types.back());
    }
    for (const dataset_rows::RowView& row : rows) {
        auto* built = out.add_rows();
        for (std::size_t c = 0; c < first.size(); ++c) {
            // The element is added even when the row lacks the column, because cells are matched
            // to columns by position. With a first row {"a":1,"b":2}, a later {"b":3} gets an
            // unset element for a and then 3 for b.
            auto* cell = built->add_elements();
            const JsonValue* v = dataset_rows::cell_of(row, first, c);
            if (v != nullptr) fill_cell(*cell, types[c], *v);  // missing or null: no member
        }
    }
    return true;
}

}  // namespace brevmark
