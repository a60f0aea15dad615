// The gateway's answers to /connect, /read and /write turned into outcomes:
// the status code mapped to a CallStatus, the body parsed once.
#pragma once

#include "edge/gateway/gateway_client.h"

#include <cstddef>
#include <string>

namespace tarnel::edge {

// A status other than 200: 404 is unknownId when unknownIdOn404, else every
// status is refused. The text is the body's "error" member when it has one,
// else "HTTP <status>".
CallError statusError(int httpStatus, const std::string& body, bool unknownIdOn404);

// /connect: 200 with a non-empty "connection_id"; 404 is refused here.
ConnectOutcome parseConnectAnswer(int httpStatus, const std::string& body);

// /read: 200 with "results", one entry per address asked for.
ReadOutcome parseReadAnswer(int httpStatus, const std::string& body, std::size_t addressCount);

// /write: 200 with "results", one entry per write asked for.
WriteOutcome parseWriteAnswer(int httpStatus, const std::string& body, std::size_t writeCount);

}  // namespace tarnel::edge
