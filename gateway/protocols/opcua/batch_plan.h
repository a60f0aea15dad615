// How a batch of reads or writes is cut into service calls: at the
// server's advertised maximum of nodes per call (a default when it
// advertises none), and for writes also before a node that the call being
// filled already writes. Pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "protocols/opcua/client/client.h"

namespace tarnel::opcua {

// Nodes per call when the server advertises no limit (or 0).
inline constexpr std::size_t kDefaultNodesPerCall = 1000;

// One service call's share of a list: `count` entries from `first`.
struct CallSlice {
    std::size_t first = 0;
    std::size_t count = 0;
    friend bool operator==(const CallSlice&, const CallSlice&) = default;
};

// `total` entries in calls of at most `perCall` each (0 counts as the
// default), in order; none for an empty list.
std::vector<CallSlice> sliceEvenly(std::size_t total, std::size_t perCall);

// The writes in calls of at most `perCall` each (0: the default), in
// order, a call also ending before a write whose node and attribute an
// earlier write of the same call names: the server may carry out one
// call's operations in any order, so only separate calls make the later
// of two writes to one node the one that stays.
std::vector<CallSlice> sliceWrites(std::span<const WriteValue> writes, std::size_t perCall);

}  // namespace tarnel::opcua
