// The ISO 8073 class 0 connection over RFC 1006: the connection request we
// send and the connection confirm we require. Both are 22-byte frames: TPKT,
// length indicator, TPDU code, destination and source references, class
// option, then the TPDU size, calling TSAP and called TSAP parameters.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "protocols/s7/client/frame.h"
#include "util/error.h"

namespace tarnel::s7::wire {

inline constexpr std::size_t kConnectFrame = 22;
inline constexpr std::uint8_t kCotpConnectRequest = 0xE0;
inline constexpr std::uint8_t kCotpConnectConfirm = 0xD0;
inline constexpr std::uint8_t kTpduSize1024 = 0x0A;
// The programming-device connection: our TSAP, and the controller's base.
inline constexpr std::uint16_t kLocalTsap = 0x0100;
inline constexpr std::uint16_t kRemoteTsapBase = 0x0100;

// 0x0100 + 32 * rack + slot, in 16-bit arithmetic.
std::uint16_t remoteTsap(std::int64_t rack, std::int64_t slot);

// The connection request: TPDU size 1024, calling TSAP `local`, called TSAP
// `remote`, our reference 1.
Bytes connectRequest(std::uint16_t local, std::uint16_t remote);

// What a connection confirm carries.
struct ConnectConfirm {
    std::uint16_t dstRef = 0;
    std::uint16_t srcRef = 0;
    std::uint8_t classOption = 0;
    std::array<std::uint8_t, kConnectFrame - 11> params{};  // as received
    bool operator==(const ConnectConfirm&) const = default;
};

// Checks a whole reply frame: not 22 bytes gives "ISO : Invalid PDU
// received", another TPDU than a connection confirm "errIsoConnect".
Error parseConnectConfirm(std::span<const std::uint8_t> frame, ConnectConfirm& out);

// A 22-byte connection confirm, as a controller sends it.
Bytes connectConfirm(const ConnectConfirm& cc);

}  // namespace tarnel::s7::wire
