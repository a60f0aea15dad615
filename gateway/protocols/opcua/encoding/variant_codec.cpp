// Variant and DataValue, which contain each other. A Scalar's alternative
// index is the built-in type id, so one table per direction, built at
// compile time, maps a type id to the element codec of its alternative.
//
// Variant encoding byte: type id in bits 0-5, 0x40 array dimensions follow
// the values, 0x80 an array (Int32 count, -1 for null) rather than one value.
// DataValue encoding mask: 0x01 value, 0x02 status, 0x04 source timestamp,
// 0x08 server timestamp, 0x10 source picoseconds, 0x20 server picoseconds;
// the fields follow in the order value, status, source timestamp, source
// picoseconds, server timestamp, server picoseconds.
#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "protocols/opcua/encoding/builtin_codec.h"
#include "protocols/opcua/encoding/codec_internal.h"

namespace tarnel::opcua {

namespace {

constexpr std::size_t kTypeCount = std::variant_size_v<Scalar>;  // ids 0..25
// Compares only the number of alternatives with the last id. Their order must be kept in step by
// hand, because the index is used as the type id.
static_assert(kTypeCount == static_cast<std::size_t>(BuiltinType::DiagnosticInfo) + 1);
constexpr std::uint8_t kTypeBits = 0x3F;
constexpr std::uint8_t kDimensionsFlag = 0x40;
constexpr std::uint8_t kArrayFlag = 0x80;

// Reserved type ids (26 to 31) carry ByteStrings.
constexpr std::size_t alternativeOf(std::uint8_t typeId) {
    // Only the element codec is swapped: decodeVariant keeps the received id in the Variant's
    // type, so encoding it again writes the same id.
    return typeId < kTypeCount ? typeId : static_cast<std::size_t>(BuiltinType::ByteString);
}

// The fewest bytes one element of each type takes on the wire, to bound
// array counts before anything is allocated.
constexpr std::array<std::uint8_t, kTypeCount> kMinElementSize = {
    1, 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4,  // Null .. String
    8, 16, 4, 4, 2, 2, 4, 6, 1, 3, 1, 1, 1,  // DateTime .. DiagnosticInfo
};

// Type 0 returns early in both directions, so the std::monostate overloads only fill slot 0 of the
// tables and complete the visit.
void encodeElement(Writer&, const std::monostate&) {}
// An empty box still has to take up its place in an array, so it is written as a DataValue with no
// fields, a single zero mask byte. The Variant overload below does the same with a Null Variant.
void encodeElement(Writer& w, const std::shared_ptr<const DataValue>& v) { encode(w, v ? *v : DataValue{}); }
void encodeElement(Writer& w, const std::shared_ptr<const Variant>& v) { encode(w, v ? *v : Variant{}); }
// Overload resolution prefers the plain functions above, so this takes the remaining types and
// picks their encoder by C++ type.
template <typename T>
void encodeElement(Writer& w, const T& v) {
    encode(w, v);
}

Error decodeElement(Reader&, std::monostate&, int) { return {}; }
// Decodes into a fresh object and hands it over as const only on success, so a failure leaves the
// box empty. The added depth is what lets kMaxNesting stop values that contain each other.
Error decodeElement(Reader& r, std::shared_ptr<const DataValue>& out, int depth) {
    auto v = std::make_shared<DataValue>();
    if (Error e = detail::decodeDataValue(r, *v, depth + 1)) return e;
    out = std::move(v);
    return {};
}
Error decodeElement(Reader& r, std::shared_ptr<const Variant>& out, int depth) {
    auto v = std::make_shared<Variant>();
    if (Error e = detail::decodeVariant(r, *v, depth + 1)) return e;
    out = std::move(v);
    return {};
}
Error decodeElement(Reader& r, DiagnosticInfo& out, int depth) { return detail::decodeDiagnosticInfo(r, out, depth + 1); }
// Types that arrive here do not pass a depth on; a type that can contain itself needs its own
// overload, as DiagnosticInfo has.
template <typename T>
Error decodeElement(Reader& r, T& out, int) {
    return decode(r, out);
}

using DefaultEncoder = void (*)(Writer&);
using ElementDecoder = Error (*)(Reader&, Scalar&, int);

template <std::size_t I>
void encodeDefault(Writer& w) {
    encodeElement(w, std::variant_alternative_t<I, Scalar>{});
}

template <std::size_t I>
Error decodeAlternative(Reader& r, Scalar& out, int depth) {
    // Emplacing by index is required: UInt32 (7) and StatusCode (19) are the same C++ type, and
    // emplacing by type would not compile.
    return decodeElement(r, out.emplace<I>(), depth);
}

template <std::size_t... I>
constexpr std::array<DefaultEncoder, kTypeCount> defaultEncoders(std::index_sequence<I...>) {
    return {&encodeDefault<I>...};
}
template <std::size_t... I>
constexpr std::array<ElementDecoder, kTypeCount> elementDecoders(std::index_sequence<I...>) {
    return {&decodeAlternative<I>...};
}

constexpr auto kDefaultEncoders = defaultEncoders(std::make_index_sequence<kTypeCount>{});
constexpr auto kElementDecoders = elementDecoders(std::make_index_sequence<kTypeCount>{});

// Writes one element of the announced type whatever the Scalar holds. A missing or differently
// typed one is replaced by that type's default, so the bytes still match the type id and count
// already written: a String inside an Int32 array goes out as 0.
void encodeScalar(Writer& w, std::size_t alternative, const Scalar* s) {
    if (s && s->index() == alternative) {
        std::visit([&w](const auto& v) { encodeElement(w, v); }, *s);
    } else {
        kDefaultEncoders[alternative](w);
    }
}

// Dimensions must account for every element: their product is the count,
// or the count is 0 when a dimension is 0 or less.
Error checkDimensions(const Variant& v) {
    if (v.dimensions.empty()) return {};
    const std::size_t count = v.values.size();
    std::size_t product = 1;
    bool empty = false;
    for (std::int32_t d : v.dimensions) {
        if (d <= 0) {
            empty = true;
        } else if (!empty) {
            // Once the product exceeds the count it is frozen, which avoids overflow and cannot
            // change the verdict. The loop goes on because a later dimension of 0 or less still
            // makes the array empty.
            product = product > count ? product : product * static_cast<std::size_t>(d);
        }
    }
    // Dimensions 2 and 3 need 6 elements; 3 and 0 need none. With no elements and only positive
    // dimensions the product stays 1, which is refused.
    if (empty ? count == 0 : product == count) return {};
    return detail::decodingError(
        fmt::format("Variant array dimensions [{}] do not match its {} elements", fmt::join(v.dimensions, " "), count));
}

constexpr std::uint8_t kValue = 0x01;
constexpr std::uint8_t kStatus = 0x02;
constexpr std::uint8_t kSourceTime = 0x04;
constexpr std::uint8_t kServerTime = 0x08;
constexpr std::uint8_t kSourcePico = 0x10;
constexpr std::uint8_t kServerPico = 0x20;

}  // namespace

void encode(Writer& w, const Variant& v) {
    // Masking keeps a type value above 63 from setting the array or dimensions flag.
    const auto typeId = static_cast<std::uint8_t>(static_cast<std::uint8_t>(v.type) & kTypeBits);
    // Null is the single byte 0; any values or dimensions set beside it are not written.
    if (typeId == 0) {
        w.u8(0);
        return;
    }
    const std::size_t alternative = alternativeOf(typeId);
    if (!v.isArray) {
        w.u8(typeId);
        // A scalar writes only its first value, or the type's default if there is none.
        encodeScalar(w, alternative, v.values.empty() ? nullptr : &v.values.front());
        return;
    }
    const bool dims = !v.dimensions.empty();
    // A two-dimensional Int32 array gives 6 | 0x80 | 0x40 = 0xC6.
    w.u8(static_cast<std::uint8_t>(typeId | kArrayFlag | (dims ? kDimensionsFlag : 0)));
    // The null flag wins over values: when it is set, the elements are not written.
    if (v.arrayIsNull) {
        w.i32(-1);
    } else {
        w.i32(static_cast<std::int32_t>(v.values.size()));
        for (const Scalar& s : v.values) encodeScalar(w, alternative, &s);
    }
    if (dims) encodeArray(w, v.dimensions);
}

Error detail::decodeVariant(Reader& r, Variant& v, int depth) {
    // Checked before a byte is read, so the recursion through boxes and DataValues ends at
    // kMaxNesting however the input is nested.
    if (depth > kMaxNesting) return tooDeep();
    // Clears what the caller's object held. After an error it may hold part of the new value.
    v = Variant{};
    std::uint8_t mask = 0;
    if (Error e = r.u8(mask)) return e;
    const auto typeId = static_cast<std::uint8_t>(mask & kTypeBits);
    if (typeId == 0) {
        // Null carries no array, so a flag beside type 0, such as 0x80, is an error.
        if (mask != 0) return unknownBits("Variant encoding byte of type Null", mask);
        return {};
    }
    if ((mask & kDimensionsFlag) && !(mask & kArrayFlag))
        return decodingError("Variant has array dimensions but no array");
    v.type = static_cast<BuiltinType>(typeId);
    const std::size_t alternative = alternativeOf(typeId);
    if (!(mask & kArrayFlag)) {
        if (v.type == BuiltinType::Variant) return decodingError("a Variant holds another Variant only in an array");
        // Makes one empty slot for the decoder to emplace into.
        v.values.resize(1);
        return kElementDecoders[alternative](r, v.values.front(), depth);
    }
    v.isArray = true;
    std::int32_t n = 0;
    // Any count but -1 goes on to resize as a size, so this relies on arrayLength yielding no
    // other negative number.
    if (Error e = r.arrayLength(n, kMinElementSize[alternative])) return e;
    if (n == -1) {
        v.arrayIsNull = true;
    } else {
        v.values.resize(static_cast<std::size_t>(n));
        for (Scalar& s : v.values)
            if (Error e = kElementDecoders[alternative](r, s, depth)) return e;
    }
    if (mask & kDimensionsFlag) {
        if (Error e = decodeArray(r, v.dimensions)) return e;
        // Has to come after the elements, whose number it compares. A null array counts as 0
        // elements here.
        return checkDimensions(v);
    }
    return {};
}

void encode(Writer& w, const DataValue& v) {
    // The mask goes first on the wire, so it is completed before a field is written. A value with
    // a source timestamp gives 0x05.
    std::uint8_t mask = 0;
    if (v.value) mask |= kValue;
    if (v.status) mask |= kStatus;
    if (v.sourceTimestamp) mask |= kSourceTime;
    if (v.serverTimestamp) mask |= kServerTime;
    if (v.sourcePicoseconds) mask |= kSourcePico;
    if (v.serverPicoseconds) mask |= kServerPico;
    w.u8(mask);
    if (v.value) encode(w, *v.value);
    if (v.status) w.u32(*v.status);
    if (v.sourceTimestamp) encode(w, *v.sourceTimestamp);
    if (v.sourcePicoseconds) w.u16(*v.sourcePicoseconds);
    if (v.serverTimestamp) encode(w, *v.serverTimestamp);
    if (v.serverPicoseconds) w.u16(*v.serverPicoseconds);
}

namespace {
// `out` is set only after a successful decode; on failure the field stays unset.
template <typename T>
Error decodeOptional(Reader& r, std::optional<T>& out) {
    T v{};
    if (Error e = decode(r, v)) return e;
    out = std::move(v);
    return {};
}
}  // namespace

Error detail::decodeDataValue(Reader& r, DataValue& v, int depth) {
    if (depth > kMaxNesting) return tooDeep();
    v = DataValue{};
    std::uint8_t mask = 0;
    if (Error e = r.u8(mask)) return e;
    // Bits 6 and 7 stand for no field known here, so what would follow them could not be read.
    if (mask & 0xC0) return unknownBits("DataValue encoding mask", mask);
    if (mask & kValue) {
        v.value.emplace();
        // Uses the form that takes a depth; the public decode would start counting at 0 again.
        if (Error e = decodeVariant(r, *v.value, depth + 1)) return e;
    }
    if (mask & kStatus)
        if (Error e = decodeOptional(r, v.status)) return e;
    if (mask & kSourceTime)
        if (Error e = decodeOptional(r, v.sourceTimestamp)) return e;
    if (mask & kSourcePico)
        if (Error e = decodeOptional(r, v.sourcePicoseconds)) return e;
    if (mask & kServerTime)
        if (Error e = decodeOptional(r, v.serverTimestamp)) return e;
    if (mask & kServerPico)
        if (Error e = decodeOptional(r, v.serverPicoseconds)) return e;
    return {};
}

Error decode(Reader& r, DataValue& v) { return detail::decodeDataValue(r, v, 0); }

}  // namespace tarnel::opcua
