// The client's error texts. They appear inside the driver's own messages
// ("OPC UA Read error: %v"), so each says what failed on its own; all but
// the network layer's texts begin "opcua: ".
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "protocols/opcua/encoding/types.h"
#include "util/error.h"

namespace tarnel::opcua::text {

// "10s", "250ms", "1.5s".
std::string duration(std::chrono::milliseconds d);

// The status code's text, from the standard's table.
std::string status(StatusCode code);

Error unsupportedScheme(const std::string& url, const std::string& scheme);
Error unsupportedSecurityMode(std::uint32_t mode);
Error alreadyConnected();
Error closed();
Error notConnected();
Error timedOut(const std::string& request, std::chrono::milliseconds after);
// A ServiceFault, or a response whose service result is bad.
Error serviceFailed(const std::string& request, StatusCode code);
// Whether `err` is serviceFailed's for `request`: the server answered and
// refused the request; the connection stands.
bool isServiceFailure(const Error& err, const std::string& request);
// An Error message: the server ends the connection.
Error serverError(StatusCode code, const std::optional<std::string>& reason);
// An abort chunk ends one response.
Error aborted(const std::string& request, StatusCode code, const std::optional<std::string>& reason);
Error badBufferSize(const char* which, std::uint32_t size);

}  // namespace tarnel::opcua::text
