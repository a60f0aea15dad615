/*
 * Encodes JSON tables as DataSet message bodies and prints encoded data sets as JSON. For
 * encoding, rows_of turns the accepted shape into rows of name and cell pointer, and
 * put_dataset_rows_body fixes the columns and types from the first row before writing the rows.
 * The cells point into the caller's JsonValue, so it must outlive the rows. Printing skips this
 * step: write_rows walks the data set view through a small adapter.
 */
#include "dataset_json.h"

#include "../../sparkplug_b/datatype_codes.h"
#include "../../sparkplug_b/wire_writer.h"
#include "dataset_rows.h"
#include "int_conversion.h"

namespace brevmark {
namespace dataset_rows {
namespace {

// The row is not normalized here because the object already holds its members in ascending key
// order, as cell_of's binary search needs.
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
    // The presence of both keys settles the shape. If x and y are there but are not arrays of
    // equal size, the object is rejected even when it also has columns and rows.
    if (x && y) {
        if (!x->is_array() || !y->is_array() || x->as_array().size() != y->as_array().size()) return false;
        for (std::size_t i = 0; i < x->as_array().size(); ++i) {
            // "x" sorts before "y", and "category" before "value" below, so these rows are in name
            // order as built.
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
                // Names are checked once per row, so a table without rows passes here and is
                // turned down by rows_of for being empty.
                if (!names[k].is_string()) return false;
                // With names a and b, the cells [1] give a=1 and b=null, while [1,2,3] lose the 3.
                const JsonValue* cell = k < cells.as_array().size() ? &cells.as_array()[k] : nullptr;
                row.emplace_back(names[k].as_string(), cell);
            }
            // Table columns may come in any order or repeat a name, but cell_of needs sorted,
            // unique names.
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
        // The first item decides for the whole list: [1,{"a":2}] gives two rows under "value",
        // while [{"a":2},1] is rejected.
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
    // Two empty series match a shape but give no row, and put_dataset_rows_body needs a first row
    // to take columns from.
    return !rows.empty();
}

// A null in the first row makes the column String, whatever follows: after {"a":null}, the row
// {"a":5} is written as the text 5.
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

// Gives write_rows the columns() and rows() calls it expects. It holds a reference, so the view
// must outlive it.
struct ViewRows {
    const sparkplug_b::DataSetView& ds;
    const std::vector<sparkplug_b::Bytes>& columns() const { return ds.columns; }
    const std::vector<std::vector<sparkplug_b::ValueView>>& rows() const { return ds.rows; }
};

// Integers print unsigned, so an Int64 cell encoded from -1 shows as 18446744073709551615.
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
// 1 and 3 are left out because column_type never picks a 32-bit integer or a float.
constexpr std::uint32_t kLongValue = 2, kDoubleValue = 4, kBooleanValue = 5, kStringValue = 6;

}  // namespace

void write_dataset_json(MallocText& out, const sparkplug_b::DataSetView& dataset) {
    dataset_rows::write_rows(out, ViewRows{dataset}, write_cell_view);
}

bool put_dataset_body(const JsonValue& value, std::string& out) {
    std::vector<dataset_rows::RowView> rows;
    // A shape can fail after some rows were collected; they stay in the local vector and out is
    // untouched.
    if (!dataset_rows::rows_of(value, rows)) return false;
    put_dataset_rows_body(rows, out);
    return true;
}

// Rows must not be empty. Each row is written through raw pointers into space added to out
// beforehand, and its length is filled in once the cells are done.
void put_dataset_rows_body(const std::vector<JsonRow>& rows, std::string& out) {
    // Fields in number order, as the protobuf runtime writes them.
    const dataset_rows::RowView& first = rows.front();
    // Up to 16 columns need no heap allocation for the types.
    std::uint32_t small_types[16];
    std::vector<std::uint32_t> more_types(first.size() > 16 ? first.size() : 0);
    std::uint32_t* types = first.size() > 16 ? more_types.data() : small_types;
    put_key(out, kNumOfColumns, 0);
    put_varint(out, first.size());
    for (std::size_t c = 0; c < first.size(); ++c) {
        put_length_delimited(out, kColumns, first[c].first);
        types[c] = dataset_rows::column_type(first[c].second);
    }
    // A second loop, since every column name has to precede the first type. Each type carries its
    // own key, the unpacked form.
    for (std::size_t c = 0; c < first.size(); ++c) {
        put_key(out, kTypes, 0);
        put_varint(out, types[c]);
    }
    std::string text;  // a value of a String column written as JSON text
    for (const dataset_rows::RowView& row : rows) {
        // Room for the row: key and length 11, per element its key, length
        // and member at most 2 + 11, or 24 and the text for a string.
        std::size_t room = 11 + first.size() * 13;
        for (std::size_t c = 0; c < first.size(); ++c) {
            if (types[c] != datatype::kString) continue;
            const JsonValue* v = dataset_rows::cell_of(row, first, c);
            // A non-string cell counts only its 24 bytes of overhead here, as its text is not
            // rendered until it is written.
            if (v != nullptr) room += 24 + (v->is_string() ? v->as_string().size() : 0);
        }
        std::size_t at = out.size();
        // Resizing may move the buffer, so p and length_at are taken afterwards and hold only
        // until the next resize.
        out.resize(at + room);
        char* p = out.data() + at;
        *p++ = static_cast<char>((kRows << 3) | 2);
        char* length_at = p++;  // one byte, widened below when the row needs more
        for (std::size_t c = 0; c < first.size(); ++c) {
            const JsonValue* v = dataset_rows::cell_of(row, first, c);
            *p++ = static_cast<char>((kElements << 3) | 2);
            // The empty element keeps its place, because cells are matched to columns by position.
            if (v == nullptr) {  // missing or null: no member
                *p++ = 0;
                continue;
            }
            // One length byte is enough for a number or boolean, whose member takes at most 11
            // bytes.
            char* element_at = p++;
            char* end = p;
            switch (types[c]) {
                // The first row's type binds later rows: text or 1.5 in an Int64 column becomes 0.
                case datatype::kInt64: end = sparkplug_b::write_uint(p, kLongValue, to_long_value(*v)); break;
                case datatype::kDouble:
                    // An integer in a Double column is converted, so 3 becomes 3.0; a non-number
                    // becomes 0.0.
                    end = sparkplug_b::write_double(p, kDoubleValue, v->is_number() ? v->number_as_double() : 0.0);
                    break;
                case datatype::kBoolean: end = sparkplug_b::write_bool(p, kBooleanValue, v->is_bool() && v->as_bool()); break;
                default: {
                    std::string_view s;
                    if (v->is_string()) {
                        s = v->as_string();
                    } else {
                        text = compact_text(*v);
                        s = text;
                        // Room for text not counted above.
                        std::size_t offset = static_cast<std::size_t>(p - out.data());
                        std::size_t element_offset = static_cast<std::size_t>(element_at - out.data());
                        std::size_t length_offset = static_cast<std::size_t>(length_at - out.data());
                        // The pointers were saved as offsets because this resize may move the
                        // buffer and leave them dangling. end needs no saving, as it is set again
                        // below.
                        out.resize(out.size() + s.size());
                        p = out.data() + offset;
                        element_at = out.data() + element_offset;
                        length_at = out.data() + length_offset;
                    }
                    // Member key, text length and text: 200 bytes of text give 1 + 2 + 200 = 203,
                    // which itself needs a two-byte length.
                    std::size_t size = 1 + static_cast<std::size_t>(sparkplug_b::varint_size(s.size())) + s.size();
                    // The element's length written whole, in its byte and after.
                    p = sparkplug_b::write_varint(element_at, size);
                    // Tells the code after the switch that the length is already in place; p now
                    // stands after it.
                    element_at = nullptr;
                    end = sparkplug_b::write_length_delimited(p, kStringValue, s);
                    break;
                }
            }
            if (element_at != nullptr) *element_at = static_cast<char>(end - p);
            p = end;
        }
        std::size_t length = static_cast<std::size_t>(p - (length_at + 1));
        std::size_t length_offset = static_cast<std::size_t>(length_at - out.data());
        std::size_t end_offset = static_cast<std::size_t>(p - out.data());
        // Three Int64 cells with values below 128 take 4 bytes each, so the length is 12 and fits
        // the reserved byte.
        if (length < 0x80) {
            *length_at = static_cast<char>(length);
            out.resize(end_offset);
        } else {
            char prefix[10];
            std::size_t n = static_cast<std::size_t>(sparkplug_b::write_varint(prefix, length) - prefix);
            // The unused room is cut off before the length is widened, so that replace shifts just
            // the row. A length of 200 takes two bytes and moves the row by one.
            out.resize(end_offset);
            out.replace(length_offset, 1, prefix, n);
        }
    }
}

}  // namespace brevmark
