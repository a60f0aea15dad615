// Read: one value from a data block, decoded by its layout.
#include "protocols/s7/address.h"
#include "protocols/s7/layout_codec.h"
#include "protocols/s7/s7.h"

namespace tarnel::s7 {

ReadResult S7Driver::Read(const std::string& address) {
    std::unique_lock<BoundedMutex> lock;
    if (Error err = lockForCall(lock, CallDeadline::from(callWait()))) return ReadResult{Value{}, "", err};
    // Connecting comes before parsing, so on a link that cannot be restored even a malformed
    // address is answered with the connection's error.
    if (Error err = ensureConnected()) return ReadResult{Value{}, "", err};
    ParsedAddress a;
    if (Error err = ParseReadAddress(address, a)) return ReadResult{Value{}, "", err};
    if (Error err = CheckAddressRange(a)) return ReadResult{Value{}, "", err};

    std::uint8_t bytes[4] = {};
    // The buffer fits the widest layout, a four-byte DBD; the span limits the request to the
    // layout's own size.
    std::span<std::uint8_t> into(bytes, layoutSize(a.layout));
    if (Error err = client->ReadDB(static_cast<std::uint16_t>(a.db), static_cast<std::uint32_t>(a.offset), into)) {
        // A failed exchange marks the link as lost; a refused address leaves the mark alone.
        connected = false;
        return ReadResult{Value{}, "", err.wrap("failed to read DB")};
    }
    ReadResult r;
    r.value = decodeValue(a, bytes, r.dataType);
    return r;
}

}  // namespace tarnel::s7
