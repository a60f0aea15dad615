// The OPC UA value decoders on arbitrary bytes: the same input is decoded
// as a Variant, a DataValue, a NodeId, an ExpandedNodeId and a
// DiagnosticInfo. Whatever decodes must encode, decode again and encode to
// the very same bytes, and its text forms must not fail; a NodeId's text
// must parse back to the same NodeId. The input is also tried as node-id
// text and its first four bytes as a status code.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "protocols/opcua/encoding/builtin_codec.h"
#include "protocols/opcua/encoding/node_id_text.h"
#include "protocols/opcua/encoding/status_codes.h"
#include "protocols/opcua/encoding/value_text.h"
#include "testkit/status_names.h"
#include "testkit/variant_decode.h"

namespace {

using namespace tarnel;
using namespace tarnel::opcua;

void require(bool ok) {
    if (!ok) std::abort();
}

template <typename T>
std::vector<std::uint8_t> encoded(const T& v) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    encode(w, v);
    return out;
}

// Decodes a T from the input; on success checks the round trip and
// returns true with the value in `out`.
template <typename T>
bool roundTrip(std::span<const std::uint8_t> input, T& out) {
    Reader r(input);
    if (decode(r, out)) return false;
    require(r.position() + r.remaining() == input.size());
    const std::vector<std::uint8_t> first = encoded(out);
    T again{};
    Reader r2(first);
    require(!decode(r2, again));
    require(r2.remaining() == 0);
    require(encoded(again) == first);
    return true;
}

void nodeIdTextRoundTrip(const NodeId& id) {
    NodeId back;
    require(!parseNodeId(nodeIdText(id), back));
    require(back == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    Variant v;
    if (roundTrip(input, v)) (void)variantText(v);
    DataValue dv;
    if (roundTrip(input, dv)) (void)dataValueText(dv);
    NodeId id;
    if (roundTrip(input, id)) nodeIdTextRoundTrip(id);
    ExpandedNodeId eid;
    if (roundTrip(input, eid)) {
        (void)expandedNodeIdText(eid);
        nodeIdTextRoundTrip(eid.node);
    }
    DiagnosticInfo diag;
    if (roundTrip(input, diag)) (void)diagnosticInfoText(diag);

    NodeId parsed;
    if (!parseNodeId(std::string_view(reinterpret_cast<const char*>(data), size), parsed)) nodeIdTextRoundTrip(parsed);

    if (size >= 4) {
        const StatusCode code = static_cast<StatusCode>(data[0] | data[1] << 8 | data[2] << 16) |
                                static_cast<StatusCode>(data[3]) << 24;
        const std::string text = statusText(code);
        require(!text.empty() && (text.substr(0, 2) == "0x") == statusName(code).empty());
    }
    return 0;
}
