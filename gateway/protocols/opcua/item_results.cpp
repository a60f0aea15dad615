/*
 * Turns one node's answer into its item's result: an error whose text names the cause, or for a
 * good read the mapped value.
 */
#include "protocols/opcua/item_results.h"

#include "protocols/opcua/encoding/status_codes.h"
#include "protocols/opcua/value_mapping.h"

namespace tarnel::opcua {

ReadResult readFailed(Error err) { return ReadResult{Value{}, "", std::move(err)}; }

ReadResult readAnswer(const DataValue& dv) {
    // An absent status counts as Good, so only an explicit other code fails the read before the
    // value is looked at.
    const StatusCode status = dv.status.value_or(kGood);
    if (status != kGood) return readFailed(Error::failure("OPC UA Read status code error: " + statusText(status)));
    if (!dv.value || dv.value->empty()) return readFailed(Error::failure("OPC UA returned null value"));
    return readValue(*dv.value);
}

Error writeAnswer(StatusCode status) {
    if (status != kGood) return Error::failure("OPC UA Write status error: " + statusText(status));
    return {};
}

Error notSent(std::string_view prefix, const Error& cause) { return notSentAfter(cause.wrap(prefix)); }

}  // namespace tarnel::opcua
