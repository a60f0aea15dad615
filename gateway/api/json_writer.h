// Compact JSON for the answers: record fields in their order, strings with
// <, >, &, U+2028 and U+2029 escaped and invalid UTF-8 as \ufffd, floats in
// the shortest form that reads back exactly. Every body ends with a line feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "core/browser.h"

namespace tarnel::json {

void writeString(std::string& out, std::string_view s);
// A non-finite double is written as null.
void writeDouble(std::string& out, double d);
void writeValue(std::string& out, const Value& v);

}  // namespace tarnel::json

namespace tarnel {

std::string encodeConnectResp(const ConnectResp& r);
std::string encodeReadResp(const ReadResp& r);
std::string encodeWriteResp(const WriteResp& r);
std::string encodeDisconnectResp();
// The batch answers: {"results":[...]}, each entry the body the single form
// would have answered for that item.
std::string encodeReadResults(const std::vector<ReadResult>& results);
std::string encodeWriteResults(const std::vector<Error>& results);
// {"references":[...]} with "truncated":true after the list when capped.
std::string encodeBrowseAnswer(const BrowseAnswer& answer);
// {"error":"..."}
std::string encodeError(std::string_view error);

}  // namespace tarnel
