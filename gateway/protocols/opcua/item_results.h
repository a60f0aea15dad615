// What one node's answer means for its item, the same in the single and
// the batch forms: a read's DataValue, a write's status code, and the
// texts of items a batch did not send.
#pragma once

#include <string_view>

#include "core/driver.h"
#include "protocols/opcua/encoding/types.h"
#include "util/error.h"

namespace tarnel::opcua {

inline constexpr std::string_view kNoReadResult = "OPC UA returned no results";
inline constexpr std::string_view kNoWriteResult = "OPC UA Write returned no status results";
inline constexpr std::string_view kReadError = "OPC UA Read error";
inline constexpr std::string_view kWriteError = "OPC UA Write error";

// A read that failed: no value, no data type.
ReadResult readFailed(Error err);

// A node's read result: its value, or the text of a status other than
// Good, or of a missing value.
ReadResult readAnswer(const DataValue& dv);

// A node's write result: success for Good, else the status's text.
Error writeAnswer(StatusCode status);

// An item a batch did not send because an earlier service call of the
// batch failed with `cause`: "not sent: <prefix>: <cause>", the prefix
// naming the batch's service as the failed call's own items do ("OPC UA
// Read error").
Error notSent(std::string_view prefix, const Error& cause);

}  // namespace tarnel::opcua
