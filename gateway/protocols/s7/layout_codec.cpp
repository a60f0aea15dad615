/*
 * Turns data block bytes into values and back, choosing the conversion by the address's layout.
 * S7Driver::Read hands decodeValue the bytes it received; S7Driver::Write sends what encodeValue
 * leaves in its buffer, which is built from the coerced number. Multi-byte numbers are put
 * together and taken apart by shifts, so the result does not depend on the host's byte order.
 */
#include "protocols/s7/layout_codec.h"

#include <bit>

#include "protocols/s7/coerce.h"

namespace tarnel::s7 {

Value decodeValue(const ParsedAddress& a, const std::uint8_t* b, std::string& dataType) {
    switch (a.layout) {
        case Layout::DBD: {
            dataType = "float";
            // Each byte is widened before its shift, as a plain int would push a high first byte
            // into the sign bit. 41 48 00 00 gives 0x41480000, which is 12.5.
            auto bits = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                        static_cast<std::uint32_t>(b[2]) << 8 | b[3];
            return Value{static_cast<double>(std::bit_cast<float>(bits))};
        }
        case Layout::DBW:
            dataType = "int";
            // The 16-bit cast brings the sign back: FF FE is 65534 as an int and -2 after it.
            return Value{std::int64_t{static_cast<std::int16_t>(b[0] << 8 | b[1])}};
        case Layout::DBB:
            dataType = "int";
            return Value{std::int64_t{b[0]}};
        case Layout::DBX:
            dataType = "boolean";
            return Value{(b[0] & (1u << a.bit)) != 0};
    }
    return Value{};
}

Error encodeValue(const ParsedAddress& a, const Value& value, std::uint8_t* out) {
    switch (a.layout) {
        case Layout::DBD: {
            float f = 0;
            if (Error err = coerceFloat32(value, f)) return err;
            auto bits = std::bit_cast<std::uint32_t>(f);
            out[0] = static_cast<std::uint8_t>(bits >> 24);
            out[1] = static_cast<std::uint8_t>(bits >> 16);
            out[2] = static_cast<std::uint8_t>(bits >> 8);
            out[3] = static_cast<std::uint8_t>(bits);
            return {};
        }
        case Layout::DBW: {
            std::int16_t w = 0;
            if (Error err = coerceInt16(value, w)) return err;
            auto bits = static_cast<std::uint16_t>(w);
            out[0] = static_cast<std::uint8_t>(bits >> 8);
            out[1] = static_cast<std::uint8_t>(bits);
            return {};
        }
        case Layout::DBB:
            return coerceByte(value, out[0]);
        case Layout::DBX:
            break;
    }
    return Error::failure("unsupported S7 data layout type");
}

}  // namespace tarnel::s7
