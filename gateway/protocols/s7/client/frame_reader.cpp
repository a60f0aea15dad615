/*
 * Receives one complete reply frame from a byte stream that may deliver it in pieces. receiveFrame
 * reads the 4-byte header, judges the announced length, and only then lets readExactly fetch the
 * rest into the same buffer. One deadline covers every read, so neither small pieces nor skipped
 * empty frames extend the wait.
 */
#include "protocols/s7/client/frame_reader.h"

#include "protocols/s7/client/texts.h"
#include "util/log.h"

namespace tarnel::s7 {
namespace {

const char* endName(transport::ReadEnd end) {
    switch (end) {
        case transport::ReadEnd::TimedOut: return "timeout";
        case transport::ReadEnd::Closed: return "closed by peer";
        case transport::ReadEnd::Failed: return "network error";
        case transport::ReadEnd::Data: break;
    }
    return "data";
}

// Fills `into` completely, or gives the stream's error.
transport::ReadResult readExactly(transport::Stream& s, std::span<std::uint8_t> into, transport::Deadline deadline) {
    // Each pass asks only for the part still open. On an error `got` is changed from the last
    // read's count to the total so far.
    std::size_t have = 0;
    while (have < into.size()) {
        transport::ReadResult r = s.readSome(into.subspan(have), deadline);
        if (r.err) {
            r.got = have;
            return r;
        }
        have += r.got;
    }
    return {have, transport::ReadEnd::Data, {}};
}

}  // namespace

Error receiveFrame(transport::Stream& s, transport::Deadline deadline, std::string_view badLength,
                   std::uint16_t pduLength, wire::Bytes& frame) {
    // Sized for the largest frame once, before the loop, so `header` stays valid and no read can
    // run past the buffer. The frame is cut to its real length only on success; after an error its
    // content has no meaning.
    frame.resize(wire::kMaxFrame);
    for (;;) {
        std::span<std::uint8_t, wire::kTpktHeader> header(frame.data(), wire::kTpktHeader);
        transport::ReadResult r = readExactly(s, header, deadline);
        if (r.err) {
            log::printf("S7 client: receiving a reply header failed ({}): {}", endName(r.end), r.err.text());
            return r.err;
        }
        std::size_t length = wire::tpktLength(header);
        // This length is below kMinFrame, so it has to be recognised before the range test. The 3
        // remaining bytes are consumed to bring the stream to the next header.
        if (length == wire::kEmptyFrame) {
            r = readExactly(s, {frame.data() + wire::kTpktHeader, wire::kEmptyFrame - wire::kTpktHeader}, deadline);
            if (r.err) return r.err;
            continue;
        }
        if (length < wire::kMinFrame || length > wire::kMaxFrame) return text::fail(badLength);
        // The range test above guarantees at least 16, so the subtraction cannot wrap. With 240
        // bytes agreed, a frame of 247 passes and one of 248 is refused.
        if (length - wire::kIsoHeader > pduLength) return text::replyTooLarge(length - wire::kIsoHeader, pduLength);
        r = readExactly(s, {frame.data() + wire::kTpktHeader, length - wire::kTpktHeader}, deadline);
        if (r.err) return r.err;
        frame.resize(length);
        return {};
    }
}

}  // namespace tarnel::s7
