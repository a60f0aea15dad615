// Values for the encoding tests: variants of a given built-in type (the
// element built in place from whatever V is) and string node ids.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocols/opcua/encoding/types.h"

namespace tarnel::opcua::testing {

template <BuiltinType Type, typename V>
Variant scalar(V v) {
    Variant x;
    x.type = Type;
    x.values.emplace_back(std::in_place_index<static_cast<std::size_t>(Type)>, std::move(v));
    return x;
}

template <BuiltinType Type, typename V>
Variant array(std::vector<V> vs, std::vector<std::int32_t> dims = {}) {
    Variant x;
    x.type = Type;
    x.isArray = true;
    for (auto&& v : vs) x.values.emplace_back(std::in_place_index<static_cast<std::size_t>(Type)>, V(std::move(v)));
    x.dimensions = std::move(dims);
    return x;
}

inline NodeId stringId(std::uint16_t ns, std::string s) {
    NodeId n;
    n.ns = ns;
    n.kind = NodeId::Kind::String;
    n.text = std::move(s);
    return n;
}

}  // namespace tarnel::opcua::testing
