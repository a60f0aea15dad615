/*
 * Asks for the server's two batch-size limits in one Read and turns the answer into usable
 * numbers. The request fixes an order, read limit then write limit, and the decoding goes by
 * position alone, so the two must change together. Each result is judged on its own: a missing or
 * unusable one falls back to the default without affecting the other.
 */
#include "protocols/opcua/operation_limits.h"

#include <limits>

#include "protocols/opcua/encoding/node_ids.h"

namespace tarnel::opcua {
namespace {

template <BuiltinType T>
bool positive(const Scalar& s, std::size_t& out) {
    // The sign test has to come before the widening cast: an Int32 of -1 would otherwise turn into
    // a huge unsigned number and pass as a limit.
    const auto* v = scalarIf<T>(s);
    if (!v || *v <= 0) return false;
    const auto wide = static_cast<unsigned long long>(*v);
    // Caps rather than truncates where size_t is narrower than 64 bits, since 2^32 cut to 32 bits
    // would become 0.
    out = wide > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                         : static_cast<std::size_t>(wide);
    return true;
}

// The advertised limit in `results[index]`, or the default.
std::size_t limitAt(const std::vector<DataValue>& results, std::size_t index) {
    // Zero stands for "no limit learned", whether the result is absent or advertisedLimit rejected
    // it.
    std::size_t n = index < results.size() ? advertisedLimit(results[index]) : 0;
    return n > 0 ? n : kDefaultNodesPerCall;
}

}  // namespace

std::size_t advertisedLimit(const DataValue& dv) {
    // A result without a status counts as Good.
    if (dv.status.value_or(kGood) != kGood || !dv.value || dv.value->isArray || dv.value->values.size() != 1) return 0;
    const Scalar& s = dv.value->values.front();
    std::size_t n = 0;
    // The standard types the limits UInt32; other integer types are taken
    // as they come.
    switch (dv.value->type) {
        case BuiltinType::UInt32: return positive<BuiltinType::UInt32>(s, n) ? n : 0;
        case BuiltinType::UInt16: return positive<BuiltinType::UInt16>(s, n) ? n : 0;
        case BuiltinType::UInt64: return positive<BuiltinType::UInt64>(s, n) ? n : 0;
        case BuiltinType::Int32: return positive<BuiltinType::Int32>(s, n) ? n : 0;
        case BuiltinType::Int64: return positive<BuiltinType::Int64>(s, n) ? n : 0;
        default: return 0;
    }
}

std::vector<ReadValueId> operationLimitsRead() {
    return {ReadValueId{NodeId::numericId(ids::Server_ServerCapabilities_OperationLimits_MaxNodesPerRead),
                        kAttributeValue},
            ReadValueId{NodeId::numericId(ids::Server_ServerCapabilities_OperationLimits_MaxNodesPerWrite),
                        kAttributeValue}};
}

OperationLimits operationLimitsFrom(const std::vector<DataValue>& results) {
    return OperationLimits{limitAt(results, 0), limitAt(results, 1)};
}

}  // namespace tarnel::opcua
