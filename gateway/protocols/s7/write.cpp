// Write: one value into a data block. The address is checked first, then
// the value; nothing is sent for either failing.
#include "protocols/s7/address.h"
#include "protocols/s7/coerce.h"
#include "protocols/s7/layout_codec.h"
#include "protocols/s7/s7.h"

namespace tarnel::s7 {

Error S7Driver::Write(const std::string& address, const Value& value) {
    std::unique_lock<BoundedMutex> lock;
    if (Error err = lockForCall(lock, CallDeadline::from(callWait()))) return err;
    // The link is brought up before the address is looked at, so a connection error hides an
    // address error.
    if (Error err = ensureConnected()) return err;
    ParsedAddress a;
    if (Error err = ParseWriteAddress(address, a)) return err;
    if (a.layout == Layout::DBX) {
        if (Error err = CheckWriteBit(a)) return err;
    }
    if (Error err = CheckAddressRange(a)) return err;
    // The casts come after the range check because on their own they would wrap silently: 65537
    // would become block 1.
    const auto db = static_cast<std::uint16_t>(a.db);
    const auto offset = static_cast<std::uint32_t>(a.offset);

    // A bit shares its byte with seven others, so it cannot go through encodeValue and is merged
    // into the byte by writeBit.
    if (a.layout == Layout::DBX) {
        bool on = false;
        if (Error err = coerceBool(value, on)) return err;
        return writeBit(db, offset, a.bit, on);
    }
    std::uint8_t bytes[4] = {};
    if (Error err = encodeValue(a, value, bytes)) return err;
    if (Error err = client->WriteDB(db, offset, {bytes, layoutSize(a.layout)})) {
        connected = false;
        return err.wrap("failed to write S7 DB");
    }
    return {};
}

// The caller's lock must span both exchanges; otherwise another call on this driver could change
// the byte between the read and the write, and its change would be overwritten.
Error S7Driver::writeBit(std::uint16_t db, std::uint32_t offset, int bit, bool on) {
    std::uint8_t byte = 0;
    if (Error err = client->ReadDB(db, offset, {&byte, 1})) {
        connected = false;
        return err.wrap("failed to read DB for modifying bit");
    }
    const auto mask = static_cast<std::uint8_t>(1u << bit);
    // For bit 3 the mask is 0x08: 0x21 becomes 0x29 when set, and 0x29 becomes 0x21 when cleared.
    byte = on ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
    if (Error err = client->WriteDB(db, offset, {&byte, 1})) {
        connected = false;
        return err.wrap("failed to write modified bit back");
    }
    return {};
}

}  // namespace tarnel::s7
