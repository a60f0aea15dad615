/*
 * Turns failures of the client into error values with fixed wording. Most functions fill a format
 * string and wrap it as a failure; durations and status codes pass through the two formatting
 * helpers, so they read alike in each message. The wording is also a contract, because one
 * function recognises a refused request by the start of its text.
 */
#include "protocols/opcua/client/texts.h"

#include <fmt/format.h>

#include "protocols/opcua/encoding/status_codes.h"
#include "util/gofmt.h"

namespace tarnel::opcua::text {
namespace {

// Adds the server's reason in brackets; a missing or empty one leaves the text without empty
// brackets.
std::string withReason(std::string text, const std::optional<std::string>& reason) {
    if (reason && !reason->empty()) text += fmt::format(" ({})", *reason);
    return text;
}

}  // namespace

std::string duration(std::chrono::milliseconds d) {
    auto ms = d.count();
    // Whole seconds are tested first, so 0 gives "0s" and 10000 gives "10s"; then 250 gives
    // "250ms" and 1500 gives "1.5s".
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms < 1000) return fmt::format("{}ms", ms);
    return gofmt::formatFloatV(static_cast<double>(ms) / 1000.0) + "s";
}

std::string status(StatusCode code) { return statusText(code); }

Error unsupportedScheme(const std::string& url, const std::string& scheme) {
    return Error::failure(fmt::format("opcua: unsupported URL scheme {} in {} (only opc.tcp is supported)",
                                      gofmt::quote(scheme), gofmt::quote(url)));
}

Error unsupportedSecurityMode(std::uint32_t mode) {
    return Error::failure(fmt::format("opcua: message security mode {} is not supported (only None 1, Sign 2, SignAndEncrypt 3)", mode));
}

Error alreadyConnected() { return Error::failure("opcua: client is already connected"); }
Error closed() { return Error::failure("opcua: client closed"); }
Error notConnected() { return Error::failure("opcua: client is not connected"); }

Error timedOut(const std::string& request, std::chrono::milliseconds after) {
    return Error::failure(fmt::format("opcua: {} request timed out after {}", request, duration(after)));
}

Error serviceFailed(const std::string& request, StatusCode code) {
    return Error::failure(fmt::format("opcua: {} request failed: {}", request, status(code)));
}

bool isServiceFailure(const Error& err, const std::string& request) {
    // This prefix must match the format in serviceFailed, and `request` must be the same name. An
    // error that has had text put in front of it no longer matches.
    return err && err.text().starts_with(fmt::format("opcua: {} request failed: ", request));
}

Error serverError(StatusCode code, const std::optional<std::string>& reason) {
    return Error::failure(withReason(fmt::format("opcua: the server ended the connection: {}", status(code)), reason));
}

Error aborted(const std::string& request, StatusCode code, const std::optional<std::string>& reason) {
    return Error::failure(
        withReason(fmt::format("opcua: the server aborted the {} response: {}", request, status(code)), reason));
}

Error badBufferSize(const char* which, std::uint32_t size) {
    return Error::failure(fmt::format("opcua: the server's {} buffer size {} is below the minimum of 8192", which, size));
}

}  // namespace tarnel::opcua::text
