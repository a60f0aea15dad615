#include "dataset_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <utility>
#include <vector>

#include "../../json_writer.h"
#include "datatype_codes.h"
#include "int_conversion.h"

namespace brevmark {
namespace {

using DataSetValue = sparkplug_b::Payload_DataSet_DataSetValue;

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

// A row while building: (column name, cell) sorted by name, names unique. A
// null cell pointer stands for JSON null.
using RowView = std::vector<std::pair<std::string_view, const JsonValue*>>;

void normalize_row(RowView& row) {
    std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i + 1 < row.size() && row[i + 1].first == row[i].first) continue;  // later wins
        row[out++] = row[i];
    }
    row.resize(out);
}

RowView object_row(const JsonObject& members) {
    RowView row;
    row.reserve(members.size());
    for (const JsonMember& m : members) row.emplace_back(m.key, &m.value);
    return row;
}

const JsonValue* find_cell(const RowView& row, std::string_view name, bool& found) {
    auto it = std::lower_bound(row.begin(), row.end(), name,
                               [](const auto& entry, std::string_view n) { return entry.first < n; });
    found = it != row.end() && it->first == name;
    return found ? it->second : nullptr;
}

// Step 1 for the object shapes. Returns false when the object has no shape.
bool rows_of_object(const JsonValue& value, std::vector<RowView>& rows) {
    const JsonValue* x = value.find("x");
    const JsonValue* y = value.find("y");
    if (x && y) {
        if (!x->is_array() || !y->is_array() || x->as_array().size() != y->as_array().size()) return false;
        for (std::size_t i = 0; i < x->as_array().size(); ++i) {
            rows.push_back(RowView{{"x", &x->as_array()[i]}, {"y", &y->as_array()[i]}});
        }
        return true;
    }
    const JsonValue* categories = value.find("categories");
    const JsonValue* values = value.find("values");
    if (categories && values) {
        if (!categories->is_array() || !values->is_array() ||
            categories->as_array().size() != values->as_array().size()) {
            return false;
        }
        for (std::size_t i = 0; i < categories->as_array().size(); ++i) {
            rows.push_back(RowView{{"category", &categories->as_array()[i]}, {"value", &values->as_array()[i]}});
        }
        return true;
    }
    const JsonValue* columns = value.find("columns");
    const JsonValue* table_rows = value.find("rows");
    if (columns && table_rows) {
        if (!columns->is_array() || !table_rows->is_array()) return false;
        const JsonArray& names = columns->as_array();
        for (const JsonValue& cells : table_rows->as_array()) {
            if (!cells.is_array()) return false;
            RowView row;
            row.reserve(names.size());
            for (std::size_t k = 0; k < names.size(); ++k) {
                if (!names[k].is_string()) return false;
                const JsonValue* cell = k < cells.as_array().size() ? &cells.as_array()[k] : nullptr;
                row.emplace_back(names[k].as_string(), cell);
            }
            normalize_row(row);
            rows.push_back(std::move(row));
        }
        return true;
    }
    return false;
}

std::uint32_t column_type(const JsonValue* first) {
    if (first == nullptr) return datatype::kString;
    if (first->is_integer()) return datatype::kInt64;
    if (first->is_double()) return datatype::kDouble;
    if (first->is_bool()) return datatype::kBoolean;
    return datatype::kString;
}

void fill_cell(DataSetValue& cell, std::uint32_t type, const JsonValue& value) {
    switch (type) {
        case datatype::kInt64: cell.set_long_value(to_long_value(value)); break;
        case datatype::kDouble: cell.set_double_value(value.is_number() ? value.number_as_double() : 0.0); break;
        case datatype::kBoolean: cell.set_boolean_value(value.is_bool() && value.as_bool()); break;
        default: cell.set_string_value(compact_text(value)); break;
    }
}

}  // namespace

JsonValue dataset_to_json(const DataSet& dataset) {
    JsonArray rows;
    rows.reserve(static_cast<std::size_t>(dataset.rows_size()));
    for (const auto& row : dataset.rows()) {
        JsonObject members;
        int n = std::min(row.elements_size(), dataset.columns_size());
        members.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) members.push_back(JsonMember{dataset.columns(i), cell_to_json(row.elements(i))});
        normalize_object(members);
        rows.emplace_back(std::move(members));
    }
    return JsonValue(std::move(rows));
}

namespace {

// Rows as objects keyed by column name, members in name order. Of columns
// sharing a name, the last one a row reaches is written.
template <class Dataset, class WriteCell>
void write_rows(std::string& out, const Dataset& dataset, WriteCell write_cell) {
    const auto& columns = dataset.columns();
    std::vector<int> order(static_cast<std::size_t>(columns.size()));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return columns[a] < columns[b]; });
    out.push_back('[');
    bool first_row = true;
    for (const auto& row : dataset.rows()) {
        if (!first_row) out.push_back(',');
        first_row = false;
        out.push_back('{');
        bool first_member = true;
        int n = static_cast<int>(row.size());
        for (std::size_t j = 0; j < order.size(); ++j) {
            int column = order[j];
            if (column >= n) continue;
            if (j + 1 < order.size() && order[j + 1] < n && columns[order[j + 1]] == columns[column]) continue;
            if (!first_member) out.push_back(',');
            first_member = false;
            write_json_string(out, columns[column]);
            out.push_back(':');
            write_cell(out, row[column]);
        }
        out.push_back('}');
    }
    out.push_back(']');
}

// Adapters giving both data set forms the same face.
struct MessageRows {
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

struct ViewRows {
    const sparkplug_b::DataSetView& ds;
    const std::vector<sparkplug_b::Bytes>& columns() const { return ds.columns; }
    const std::vector<std::vector<sparkplug_b::ValueView>>& rows() const { return ds.rows; }
};

void write_cell_view(std::string& out, const sparkplug_b::ValueView& cell) {
    using M = sparkplug_b::ValueView::Member;
    switch (cell.member) {
        case M::Int:
        case M::Long: write_json_unsigned(out, cell.integer); break;
        case M::Float: write_json_double(out, static_cast<double>(cell.single)); break;
        case M::Double: write_json_double(out, cell.dbl); break;
        case M::Boolean: write_json_bool(out, cell.integer != 0); break;
        case M::String: write_json_string(out, cell.text); break;
        default: write_json_null(out); break;
    }
}

}  // namespace

void write_dataset_json(std::string& out, const DataSet& dataset) {
    write_rows(out, MessageRows{dataset}, write_cell);
}

void write_dataset_json(std::string& out, const sparkplug_b::DataSetView& dataset) {
    write_rows(out, ViewRows{dataset}, write_cell_view);
}

bool json_to_dataset(const JsonValue& value, DataSet& out) {
    out.Clear();
    std::vector<RowView> rows;
    if (value.is_array()) {
        const JsonArray& items = value.as_array();
        if (items.empty()) return false;
        if (!items.front().is_object()) {
            for (const JsonValue& item : items) rows.push_back(RowView{{"value", &item}});
        } else {
            for (const JsonValue& item : items) {
                if (!item.is_object()) return false;
                rows.push_back(object_row(item.as_object()));
            }
        }
    } else if (value.is_object()) {
        if (!rows_of_object(value, rows)) return false;
    } else {
        return false;
    }
    if (rows.empty()) return false;

    const RowView& first = rows.front();
    std::vector<std::uint32_t> types;
    types.reserve(first.size());
    out.set_num_of_columns(first.size());
    for (const auto& [name, cell] : first) {
        out.add_columns(std::string(name));
        types.push_back(column_type(cell));
        out.add_types(types.back());
    }
    for (const RowView& row : rows) {
        auto* built = out.add_rows();
        for (std::size_t c = 0; c < first.size(); ++c) {
            auto* cell = built->add_elements();
            // Rows usually list the same names as the first: try the same
            // position before searching.
            bool found = false;
            const JsonValue* v = c < row.size() && row[c].first == first[c].first
                                     ? (found = true, row[c].second)
                                     : find_cell(row, first[c].first, found);
            if (v == nullptr || v->is_null()) continue;  // missing or null: no member
            fill_cell(*cell, types[c], *v);
        }
    }
    return true;
}

}  // namespace brevmark
