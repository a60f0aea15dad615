// The S7 address grammar and the value coercions on arbitrary input.
// Input: one byte choosing the value's kind, then the address text, a NUL,
// and the value's bytes. Checks that reads and writes agree on every
// address both accept, and that coerced values read back through their
// text form give the same bits.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/value.h"
#include "protocols/s7/address.h"
#include "protocols/s7/coerce.h"
#include "util/gofmt.h"

using namespace tarnel;
using namespace tarnel::s7;

namespace {

Value valueOf(std::uint8_t kind, std::string_view bytes) {
    switch (kind % 6) {
        case 0: return Value{std::string(bytes)};
        case 1: {
            double d = 0;
            std::memcpy(&d, bytes.data(), std::min(bytes.size(), sizeof d));
            return Value{d};
        }
        case 2: {
            std::int64_t i = 0;
            std::memcpy(&i, bytes.data(), std::min(bytes.size(), sizeof i));
            return Value{i};
        }
        case 3: return Value{!bytes.empty() && bytes[0] & 1};
        case 4: return Value{};
        default: return Value{ValueList{Value{std::string(bytes)}}};
    }
}

void checkAddress(std::string_view text) {
    ParsedAddress r, w;
    Error readErr = ParseReadAddress(text, r);
    Error writeErr = ParseWriteAddress(text, w);
    if (!readErr) {
        if (writeErr) __builtin_trap();
        if (r.db != w.db || r.layout != w.layout || r.offset != w.offset) __builtin_trap();
        if (r.layout == Layout::DBX) {
            if (CheckWriteBit(w) || w.bit != r.bit) __builtin_trap();
        }
        (void)CheckAddressRange(r);
    }
}

void checkCoercions(const Value& v) {
    bool b = false;
    (void)coerceBool(v, b);

    std::uint8_t byte = 0;
    if (!coerceByte(v, byte)) {
        std::uint8_t again = 0;
        if (coerceByte(Value{std::to_string(byte)}, again) || again != byte) __builtin_trap();
    }

    std::int16_t word = 0;
    if (!coerceInt16(v, word)) {
        std::int16_t again = 0;
        if (coerceInt16(Value{std::to_string(static_cast<std::uint16_t>(word))}, again) || again != word) __builtin_trap();
    }

    float f = 0;
    if (!coerceFloat32(v, f) && std::isfinite(f)) {
        float again = 0;
        if (coerceFloat32(Value{gofmt::formatFloat32V(f)}, again)) __builtin_trap();
        if (std::bit_cast<std::uint32_t>(again) != std::bit_cast<std::uint32_t>(f)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t nul = rest.find('\0');
    std::string_view address = rest.substr(0, nul);
    std::string_view valueBytes = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    checkAddress(address);
    checkCoercions(valueOf(data[0], valueBytes));
    return 0;
}
