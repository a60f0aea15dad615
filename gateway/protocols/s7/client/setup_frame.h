// The S7 setup-communication job and its acknowledgement: how many jobs
// may be outstanding each way and the longest PDU either side sends.
// Parameters: function 0xF0, reserved, calling and called parallel jobs,
// PDU length (16 bits each).
#pragma once

#include <cstdint>
#include <span>

#include "protocols/s7/client/frame.h"
#include "util/error.h"

namespace tarnel::s7::wire {

inline constexpr std::uint8_t kFunctionSetup = 0xF0;
inline constexpr std::size_t kSetupParams = 8;
inline constexpr std::size_t kSetupRequestFrame = kIsoHeader + kJobHeader + kSetupParams;  // 25
inline constexpr std::size_t kSetupReplyFrame = kIsoHeader + kAckHeader + kSetupParams;    // 27

// One job each way, proposing `pduLength`.
Bytes setupRequest(std::uint16_t pduRef, std::uint16_t pduLength);

struct SetupReply {
    std::uint16_t pduRef = 0;
    std::uint16_t jobsCalling = 0;
    std::uint16_t jobsCalled = 0;
    std::uint16_t pduLength = 0;
    bool operator==(const SetupReply&) const = default;
};

// A whole reply frame: 27 bytes, error class and code zero, PDU length (its
// last two bytes) not zero; otherwise "CLI : Error in PDU negotiation".
Error parseSetupReply(std::span<const std::uint8_t> frame, SetupReply& out);

// The acknowledgement a controller sends.
Bytes setupReply(const SetupReply& reply);

}  // namespace tarnel::s7::wire
