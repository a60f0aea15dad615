#include "protocols/s7/client/iso_frame.h"

#include <algorithm>

#include "protocols/s7/client/texts.h"

namespace tarnel::s7::wire {

std::uint16_t remoteTsap(std::int64_t rack, std::int64_t slot) {
    // Unsigned arithmetic wraps where the signed one could overflow.
    auto r = static_cast<std::uint64_t>(rack);
    auto s = static_cast<std::uint64_t>(slot);
    return static_cast<std::uint16_t>(kRemoteTsapBase + 32u * r + s);
}

namespace {
void putHeader(std::uint8_t* out, std::uint8_t code, std::uint16_t dstRef, std::uint16_t srcRef,
               std::uint8_t classOption) {
    out[0] = kTpktVersion;
    out[1] = 0;
    put16(out + 2, kConnectFrame);
    out[4] = kConnectFrame - 5;  // length indicator: the bytes after it
    out[5] = code;
    put16(out + 6, dstRef);
    put16(out + 8, srcRef);
    out[10] = classOption;
}
}  // namespace

Bytes connectRequest(std::uint16_t local, std::uint16_t remote) {
    Bytes out(kConnectFrame);
    putHeader(out.data(), kCotpConnectRequest, 0, 1, 0);
    std::uint8_t* p = out.data() + 11;
    p[0] = 0xC0;  // TPDU size
    p[1] = 1;
    p[2] = kTpduSize1024;
    p[3] = 0xC1;  // calling TSAP
    p[4] = 2;
    put16(p + 5, local);
    p[7] = 0xC2;  // called TSAP
    p[8] = 2;
    put16(p + 9, remote);
    return out;
}

Error parseConnectConfirm(std::span<const std::uint8_t> frame, ConnectConfirm& out) {
    if (frame.size() != kConnectFrame) return text::fail(text::kInvalidPdu);
    // The code sits in the upper half; class 0 leaves the credit at zero.
    if ((frame[5] & 0xF0) != kCotpConnectConfirm) return text::fail(text::kIsoConnect);
    out.dstRef = get16(frame.data() + 6);
    out.srcRef = get16(frame.data() + 8);
    out.classOption = frame[10];
    std::copy(frame.begin() + 11, frame.end(), out.params.begin());
    return {};
}

Bytes connectConfirm(const ConnectConfirm& cc) {
    Bytes out(kConnectFrame);
    putHeader(out.data(), kCotpConnectConfirm, cc.dstRef, cc.srcRef, cc.classOption);
    std::copy(cc.params.begin(), cc.params.end(), out.begin() + 11);
    return out;
}

}  // namespace tarnel::s7::wire
