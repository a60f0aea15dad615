// What the data set writers share: rows taken from the five accepted JSON
// shapes, column types from the first row, and rows rendered as objects
// keyed by column name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <utility>
#include <vector>

#include "../../json_records.h"
#include "../../json_value.h"
#include "../../json_writer.h"

namespace brevmark::dataset_rows {

// A row while building: (column name, cell) sorted by name, names unique. A
// null cell pointer stands for JSON null.
using RowView = JsonRow;

// The rows of value; false when it has none of the accepted shapes or no
// row. The first row's names are the columns.
bool rows_of(const JsonValue& value, std::vector<RowView>& rows);

// The type of a column from its cell in the first row: Int64 for integers,
// Double for other numbers, Boolean, String for anything else.
std::uint32_t column_type(const JsonValue* first);

// Equal names, short ones compared without a call.
inline bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// The cell of a row under the first row's column c, or nullptr (missing or
// null).
inline const JsonValue* cell_of(const RowView& row, const RowView& first, std::size_t c) {
    // Rows usually list the same names as the first: try the same position
    // before searching.
    const JsonValue* v = nullptr;
    if (c < row.size() && same_name(row[c].first, first[c].first)) {
        v = row[c].second;
    } else {
        auto it = std::lower_bound(row.begin(), row.end(), first[c].first,
                                   [](const auto& entry, std::string_view n) { return entry.first < n; });
        if (it != row.end() && it->first == first[c].first) v = it->second;
    }
    return v == nullptr || v->is_null() ? nullptr : v;
}

// Rows as objects keyed by column name, members in name order. Of columns
// sharing a name, the last one a row reaches is written.
template <class Out, class Dataset, class WriteCell>
void write_rows(Out& out, const Dataset& dataset, WriteCell write_cell) {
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

}  // namespace brevmark::dataset_rows
