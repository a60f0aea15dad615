/*
 * Adds the outer TPKT and data TPDU headers to a finished S7 message, and writes the S7 headers
 * for jobs and acknowledgements. Callers put the S7 header, parameters and data in one buffer
 * first and wrap it last, since the TPKT length covers everything.
 */
#include "protocols/s7/client/frame.h"

#include <algorithm>

namespace tarnel::s7::wire {

Bytes dataFrame(std::span<const std::uint8_t> s7) {
    Bytes out(kIsoHeader + s7.size());
    out[0] = kTpktVersion;
    out[1] = 0;
    // Counts the whole frame, these headers included: a 24-byte read job gives 31. The S7 part may
    // be at most 65528 bytes, or the 16-bit field wraps.
    put16(out.data() + 2, static_cast<std::uint16_t>(out.size()));
    out[4] = 2;  // length indicator: the two bytes that follow
    out[5] = kCotpData;
    out[6] = kCotpEot;
    std::copy(s7.begin(), s7.end(), out.begin() + kIsoHeader);
    return out;
}

// `out` must have room for kJobHeader bytes; the lengths are written as given, not checked against
// any buffer.
void putJobHeader(std::uint8_t* out, std::uint16_t pduRef, std::uint16_t paramLength, std::uint16_t dataLength) {
    out[0] = kS7Protocol;
    out[1] = kJob;
    put16(out + 2, 0);
    put16(out + 4, pduRef);
    put16(out + 6, paramLength);
    put16(out + 8, dataLength);
}

// Same layout as the job header for the first 10 bytes, then the error class and code, so `out`
// needs 12.
void putAckHeader(std::uint8_t* out, std::uint16_t pduRef, std::uint16_t paramLength, std::uint16_t dataLength,
                  std::uint8_t errorClass, std::uint8_t errorCode) {
    out[0] = kS7Protocol;
    out[1] = kAckData;
    put16(out + 2, 0);
    put16(out + 4, pduRef);
    put16(out + 6, paramLength);
    put16(out + 8, dataLength);
    out[10] = errorClass;
    out[11] = errorCode;
}

}  // namespace tarnel::s7::wire
