// Read: one value from a data block, decoded by its layout.
#include <bit>
#include <cstring>

#include "protocols/s7/address.h"
#include "protocols/s7/s7.h"

namespace tarnel::s7 {
namespace {

Value decode(const ParsedAddress& a, const std::uint8_t* b, std::string& dataType) {
    switch (a.layout) {
        case Layout::DBD: {
            dataType = "float";
            auto bits = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                        static_cast<std::uint32_t>(b[2]) << 8 | b[3];
            return Value{static_cast<double>(std::bit_cast<float>(bits))};
        }
        case Layout::DBW:
            dataType = "int";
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

}  // namespace

ReadResult S7Driver::Read(const std::string& address) {
    std::unique_lock<BoundedMutex> lock;
    if (Error err = lockForCall(lock, CallDeadline::from(callWait()))) return ReadResult{Value{}, "", err};
    if (Error err = ensureConnected()) return ReadResult{Value{}, "", err};
    ParsedAddress a;
    if (Error err = ParseReadAddress(address, a)) return ReadResult{Value{}, "", err};
    if (Error err = CheckAddressRange(a)) return ReadResult{Value{}, "", err};

    std::uint8_t bytes[4] = {};
    std::span<std::uint8_t> into(bytes, layoutSize(a.layout));
    if (Error err = client->ReadDB(static_cast<std::uint16_t>(a.db), static_cast<std::uint32_t>(a.offset), into)) {
        connected = false;
        return ReadResult{Value{}, "", err.wrap("failed to read DB")};
    }
    ReadResult r;
    r.value = decode(a, bytes, r.dataType);
    return r;
}

}  // namespace tarnel::s7
