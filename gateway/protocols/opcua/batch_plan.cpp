/*
 * Splits a list of nodes or writes into consecutive slices, each small enough for one call. Slices
 * keep the input order and cover every item once; a limit of 0 selects the default.
 */
#include "protocols/opcua/batch_plan.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "protocols/opcua/encoding/node_id_text.h"

namespace tarnel::opcua {
namespace {

std::size_t limitOrDefault(std::size_t perCall) { return perCall == 0 ? kDefaultNodesPerCall : perCall; }

}  // namespace

std::vector<CallSlice> sliceEvenly(std::size_t total, std::size_t perCall) {
    const std::size_t limit = limitOrDefault(perCall);
    std::vector<CallSlice> out;
    // Ten items at 4 per call give slices of 4, 4 and 2; a total of 0 gives none.
    for (std::size_t first = 0; first < total; first += limit) {
        out.push_back(CallSlice{first, std::min(limit, total - first)});
    }
    return out;
}

std::vector<CallSlice> sliceWrites(std::span<const WriteValue> writes, std::size_t perCall) {
    const std::size_t limit = limitOrDefault(perCall);
    std::vector<CallSlice> out;
    // The node texts and attributes the call being filled writes.
    std::set<std::tuple<std::string, std::uint32_t>> inCall;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        auto key = std::make_tuple(nodeIdText(writes[i].node), writes[i].attribute);
        const bool full = !out.empty() && out.back().count == limit;
        // A repeated node and attribute starts a new call even when there is room, so writes to
        // the same target stay in order: A, B, A becomes A, B and then A.
        if (out.empty() || full || inCall.contains(key)) {
            out.push_back(CallSlice{i, 0});
            inCall.clear();
        }
        inCall.insert(std::move(key));
        ++out.back().count;
    }
    return out;
}

}  // namespace tarnel::opcua
