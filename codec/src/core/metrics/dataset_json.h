// Sparkplug DataSet values shown as JSON (a list of row objects keyed by
// column name) and built back from five JSON shapes: row objects, plain
// values, an x/y series, a categories/values series and a columns/rows table.
#pragma once

#include <string>

#include "../../json_value.h"
#include "../../sparkplug_b/payload_view.h"
#include "sparkplug_b.pb.h"

namespace brevmark {

using DataSet = sparkplug_b::Payload_DataSet;

// One object per row; element i of a row under the name of column i, members
// in ascending order of the names (a repeated name keeps the later column's
// cell). Extra elements are dropped; num_of_columns and types are not read.
JsonValue dataset_to_json(const DataSet& dataset);

// Appends the compact text of dataset_to_json(dataset), without building it;
// the second form reads the data set straight from its encoded parts.
void write_dataset_json(std::string& out, const DataSet& dataset);
void write_dataset_json(std::string& out, const sparkplug_b::DataSetView& dataset);

// Builds a data set into out, an empty message. Returns false, leaving out
// empty, when value has none of the accepted shapes. Column types come from
// the first row: integers Int64 (4), doubles Double (10), booleans Boolean
// (11), anything else String (12).
bool json_to_dataset(const JsonValue& value, DataSet& out);

}  // namespace brevmark
