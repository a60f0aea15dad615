#include "dataset_json.h"

#include "../../sparkplug_b/wire_writer.h"
#include "dataset_rows.h"
#include "datatype_codes.h"
#include "int_conversion.h"

namespace brevmark {
namespace dataset_rows {
namespace {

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

// The object shapes. Returns false when the object has no shape.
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

}  // namespace

bool rows_of(const JsonValue& value, std::vector<RowView>& rows) {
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
    return !rows.empty();
}

std::uint32_t column_type(const JsonValue* first) {
    if (first == nullptr) return datatype::kString;
    if (first->is_integer()) return datatype::kInt64;
    if (first->is_double()) return datatype::kDouble;
    if (first->is_bool()) return datatype::kBoolean;
    return datatype::kString;
}

}  // namespace dataset_rows

namespace {

using sparkplug_b::put_key;
using sparkplug_b::put_length_delimited;
using sparkplug_b::put_varint;

struct ViewRows {
    const sparkplug_b::DataSetView& ds;
    const std::vector<sparkplug_b::Bytes>& columns() const { return ds.columns; }
    const std::vector<std::vector<sparkplug_b::ValueView>>& rows() const { return ds.rows; }
};

void write_cell_view(MallocText& out, const sparkplug_b::ValueView& cell) {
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

// Field numbers of DataSet, Row and DataSetValue.
constexpr std::uint32_t kNumOfColumns = 1, kColumns = 2, kTypes = 3, kRows = 4, kElements = 1;
constexpr std::uint32_t kLongValue = 2, kDoubleValue = 4, kBooleanValue = 5, kStringValue = 6;

// A nested message: key, length, then what body() appends. The length takes
// one byte ahead and is widened in the rare case the body needs more.
template <class Body>
void put_message(std::string& out, std::uint32_t field, Body body) {
    put_key(out, field, 2);
    std::size_t at = out.size();
    out.push_back('\0');
    body();
    std::size_t length = out.size() - at - 1;
    char prefix[10];
    std::size_t n = static_cast<std::size_t>(sparkplug_b::write_varint(prefix, length) - prefix);
    if (n == 1) out[at] = prefix[0];
    else out.replace(at, 1, prefix, n);
}

void put_cell(std::string& out, std::uint32_t type, const JsonValue& value) {
    char buf[11];
    switch (type) {
        case datatype::kInt64:
            out.append(buf, sparkplug_b::write_uint(buf, kLongValue, to_long_value(value)));
            break;
        case datatype::kDouble:
            out.append(buf, sparkplug_b::write_double(buf, kDoubleValue, value.is_number() ? value.number_as_double() : 0.0));
            break;
        case datatype::kBoolean:
            out.append(buf, sparkplug_b::write_bool(buf, kBooleanValue, value.is_bool() && value.as_bool()));
            break;
        default:
            if (value.is_string()) put_length_delimited(out, kStringValue, value.as_string());
            else put_length_delimited(out, kStringValue, compact_text(value));
            break;
    }
}

}  // namespace

void write_dataset_json(MallocText& out, const sparkplug_b::DataSetView& dataset) {
    dataset_rows::write_rows(out, ViewRows{dataset}, write_cell_view);
}

bool put_dataset_body(const JsonValue& value, std::string& out) {
    std::vector<dataset_rows::RowView> rows;
    if (!dataset_rows::rows_of(value, rows)) return false;
    // Fields in number order, as the protobuf runtime writes them.
    const dataset_rows::RowView& first = rows.front();
    std::vector<std::uint32_t> types;
    types.reserve(first.size());
    put_key(out, kNumOfColumns, 0);
    put_varint(out, first.size());
    for (const auto& [name, cell] : first) {
        put_length_delimited(out, kColumns, name);
        types.push_back(dataset_rows::column_type(cell));
    }
    for (std::uint32_t type : types) {
        put_key(out, kTypes, 0);
        put_varint(out, type);
    }
    for (const dataset_rows::RowView& row : rows) {
        put_message(out, kRows, [&] {
            for (std::size_t c = 0; c < first.size(); ++c) {
                put_message(out, kElements, [&] {
                    const JsonValue* v = dataset_rows::cell_of(row, first, c);
                    if (v != nullptr) put_cell(out, types[c], *v);  // missing or null: no member
                });
            }
        });
    }
    return true;
}

}  // namespace brevmark
