// Writing and reading a structure's fields in order, for the encoders and
// decoders of service messages: put() encodes each field, get() decodes each
// one and stops at the first failure, arr() makes a vector field an array
// (an Int32 count, then the elements).
#pragma once

#include <vector>

#include "protocols/opcua/encoding/binary.h"
#include "protocols/opcua/encoding/builtin_codec.h"

namespace tarnel::opcua::msg::fields {

// Every encode and decode is found through the Writer or Reader argument
// (the built-in types) or the field's own type (the messages).
template <typename... F>
void put(Writer& w, const F&... fields) {
    (encode(w, fields), ...);
}

template <typename... F>
Error get(Reader& r, F&... fields) {
    Error err;
    ((err = err ? err : decode(r, fields)), ...);
    return err;
}

template <typename T>
struct Array {
    std::vector<T>& v;
};
template <typename T>
struct ConstArray {
    const std::vector<T>& v;
};
template <typename T>
void encode(Writer& w, const ConstArray<T>& a) {
    encodeArray(w, a.v);
}
template <typename T>
Error decode(Reader& r, Array<T>& a) {
    return decodeArray(r, a.v);
}
template <typename T>
ConstArray<T> arr(const std::vector<T>& v) {
    return {v};
}
template <typename T>
Array<T> arr(std::vector<T>& v) {
    return {v};
}

}  // namespace tarnel::opcua::msg::fields
