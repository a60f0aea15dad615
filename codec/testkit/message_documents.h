// The decoded document and data sets written from and built into the
// protobuf runtime's messages: the model the library's streamed forms are
// compared with in tests and fuzzers.
#pragma once

#include <string>

#include "json_value.h"
#include "sparkplug_b.pb.h"

namespace brevmark {

using DataSet = sparkplug_b::Payload_DataSet;

// The document decoding writes, from a decoded message.
void write_decoded_payload(std::string& out, const sparkplug_b::Payload& payload);

// One object per row; element i of a row under the name of column i, members
// in ascending order of the names (a repeated name keeps the later column's
// cell). Extra elements are dropped; num_of_columns and types are not read.
JsonValue dataset_to_json(const DataSet& dataset);

// Appends the compact text of dataset_to_json(dataset), without building it.
void write_dataset_json(std::string& out, const DataSet& dataset);

// Builds a data set into out, an empty message. Returns false, leaving out
// empty, when value has none of the accepted shapes. Column types come from
// the first row: integers Int64 (4), doubles Double (10), booleans Boolean
// (11), anything else String (12).
bool json_to_dataset(const JsonValue& value, DataSet& out);

}  // namespace brevmark
