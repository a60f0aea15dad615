// What a driver whose protocol has an address space to walk offers beside
// reads and writes: listing a node's children, or the tree below it, for
// tag discovery. Only drivers that can browse implement it; /browse asks
// the pooled driver for it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace tarnel {

inline constexpr int kMaxBrowseDepth = 10;
inline constexpr std::size_t kDefaultBrowseReferences = 10'000;
inline constexpr std::size_t kMaxBrowseReferences = 100'000;

struct BrowseQuery {
    std::string nodeId;  // the protocol's own text form
    int depth = 1;       // 1: the node's children only
    std::size_t maxReferences = kDefaultBrowseReferences;
};

struct BrowseEntry {
    std::string nodeId;       // as /read and /write accept it
    std::string browseName;   // "1:Temp"
    std::string displayName;
    std::string nodeClass;    // "Variable", "Object", ...
    std::string path;         // browse names from the start, '/'-joined; empty at depth 1
    std::optional<std::string> dataType;  // variables only
    std::optional<bool> writable;         // variables only
};

struct BrowseAnswer {
    std::vector<BrowseEntry> references;
    bool truncated = false;
    Error err;
    bool badRequest = false;  // err is the caller's fault (a node id that does not parse)
};

class Browser {
public:
    virtual ~Browser() = default;
    virtual BrowseAnswer Browse(const BrowseQuery& query) = 0;
};

}  // namespace tarnel
