/*
 * Builds and parses the setup-communication job and its acknowledgement. putParams lays out the
 * parameter block that both directions share; only the header before it differs, being two bytes
 * longer in the acknowledgement.
 */
#include "protocols/s7/client/setup_frame.h"

#include "protocols/s7/client/texts.h"

namespace tarnel::s7::wire {
namespace {
void putParams(std::uint8_t* p, std::uint16_t calling, std::uint16_t called, std::uint16_t pduLength) {
    p[0] = kFunctionSetup;
    p[1] = 0;
    put16(p + 2, calling);
    put16(p + 4, called);
    put16(p + 6, pduLength);
}
}  // namespace

Bytes setupRequest(std::uint16_t pduRef, std::uint16_t pduLength) {
    std::uint8_t s7[kJobHeader + kSetupParams];
    putJobHeader(s7, pduRef, kSetupParams, 0);
    putParams(s7 + kJobHeader, 1, 1, pduLength);
    return dataFrame(s7);
}

Error parseSetupReply(std::span<const std::uint8_t> frame, SetupReply& out) {
    // The exact size makes the fixed offsets below valid: the last read, get16(p + 6), ends on the
    // frame's final byte.
    if (frame.size() != kSetupReplyFrame) return text::fail(text::kNegotiation);
    const std::uint8_t* h = frame.data() + kIsoHeader;
    if (h[10] != 0 || h[11] != 0) return text::fail(text::kNegotiation);
    const std::uint8_t* p = h + kAckHeader;
    std::uint16_t pduLength = get16(p + 6);
    if (pduLength == 0) return text::fail(text::kNegotiation);
    // Filled in only after the last check, so a failed parse leaves out untouched.
    out.pduRef = get16(h + 4);
    out.jobsCalling = get16(p + 2);
    out.jobsCalled = get16(p + 4);
    out.pduLength = pduLength;
    return {};
}

Bytes setupReply(const SetupReply& reply) {
    std::uint8_t s7[kAckHeader + kSetupParams];
    putAckHeader(s7, reply.pduRef, kSetupParams, 0, 0, 0);
    putParams(s7 + kAckHeader, reply.jobsCalling, reply.jobsCalled, reply.pduLength);
    return dataFrame(s7);
}

}  // namespace tarnel::s7::wire
