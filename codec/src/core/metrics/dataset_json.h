// Sparkplug DataSet values shown as JSON (a list of row objects keyed by
// column name) and written from five JSON shapes: row objects, plain values,
// an x/y series, a categories/values series and a columns/rows table.
#pragma once

#include <string>
#include <vector>

#include "../../json_records.h"
#include "../../json_value.h"
#include "../../json_writer.h"
#include "../../sparkplug_b/payload_view.h"

namespace brevmark {

// One object per row; element i of a row under the name of column i, members
// in ascending order of the names (a repeated name keeps the later column's
// cell). Extra elements are dropped; num_of_columns and types are not read.
// Read straight from the data set's encoded parts.
void write_dataset_json(MallocText& out, const sparkplug_b::DataSetView& dataset);

// Appends the encoded body of the DataSet message for value, exactly the
// bytes the protobuf runtime writes for it. Returns false, appending
// nothing, when value has none of the accepted shapes. Column types come
// from the first row: integers Int64 (4), doubles Double (10), booleans
// Boolean (11), anything else String (12).
bool put_dataset_body(const JsonValue& value, std::string& out);

// The same for rows already taken from the list of row objects (at least
// one, each normalized).
void put_dataset_rows_body(const std::vector<JsonRow>& rows, std::string& out);

}  // namespace brevmark
