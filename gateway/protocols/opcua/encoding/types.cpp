// Deep equality of the two types that hold each other through boxes: boxed
// elements compare by what they point to, an empty box as the empty value.
#include <algorithm>

#include "protocols/opcua/encoding/types.h"

namespace tarnel::opcua {

namespace {

template <typename T>
bool boxesEqual(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
    static const T empty{};
    return a == b || (a ? *a : empty) == (b ? *b : empty);
}

bool scalarsEqual(const Scalar& a, const Scalar& b) {
    if (a.index() != b.index()) return false;
    if (const auto* p = std::get_if<std::shared_ptr<const DataValue>>(&a))
        return boxesEqual(*p, std::get<std::shared_ptr<const DataValue>>(b));
    if (const auto* p = std::get_if<std::shared_ptr<const Variant>>(&a))
        return boxesEqual(*p, std::get<std::shared_ptr<const Variant>>(b));
    return a == b;
}

}  // namespace

bool operator==(const Variant& a, const Variant& b) {
    return a.type == b.type && a.isArray == b.isArray && a.arrayIsNull == b.arrayIsNull &&
           a.dimensions == b.dimensions &&
           std::equal(a.values.begin(), a.values.end(), b.values.begin(), b.values.end(), scalarsEqual);
}

bool operator==(const DataValue& a, const DataValue& b) {
    return a.value == b.value && a.status == b.status && a.sourceTimestamp == b.sourceTimestamp &&
           a.sourcePicoseconds == b.sourcePicoseconds && a.serverTimestamp == b.serverTimestamp &&
           a.serverPicoseconds == b.serverPicoseconds;
}

}  // namespace tarnel::opcua
