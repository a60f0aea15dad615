// Secure conversation chunks with security policy None: parsing, building
// within the peer's limits, sequence numbers, abort bodies and assembly.
#include "protocols/opcua/client/chunks.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "protocols/opcua/encoding/binary.h"

namespace tarnel::opcua {
namespace {

using uatcp::MessageType;

// Converts between messages and plain chunks. Outgoing, buildChunks works out how much body fits a
// chunk, checks the server's limits and writes numbered chunks. Incoming, parseChunk splits one
// frame into its fields, and Assembler::add joins the bodies by request id until the final chunk.
// Parsing does not check sequence numbers: sequenceFollows is a separate test for the caller.
// Chunks of a secured channel must be opened by ChunkSecurity before they are parsed here.
constexpr std::size_t kSecureHeaderSize = uatcp::kHeaderSize + 4;  // + channel id
constexpr std::size_t kSequenceHeaderSize = 8;

void writeString(Writer& w, const std::optional<std::string>& s) { w.string(s); }

// Each field takes a four-byte length even when it is null. For policy None that is 4 + 47 for the
// URI and 4 for each of the two null fields, 59 bytes.
std::size_t asymmetricSize(const AsymmetricHeader& h) {
    std::size_t n = 0;
    for (const auto* s : {&h.policyUri, &h.senderCertificate, &h.receiverThumbprint}) n += 4 + (*s ? (*s)->size() : 0);
    return n;
}

}  // namespace

// 4294966271 is still followed by 4294966272, and that one by 1, so our own numbers never reach
// the UInt32 maximum.
std::uint32_t nextSequence(std::uint32_t n) { return n > kSequenceWrapAbove ? 1 : n + 1; }

// More lenient than nextSequence: a peer above the threshold may go on counting or restart at any
// number below 1024. A repeated or skipped number is refused.
bool sequenceFollows(std::uint32_t previous, std::uint32_t next) {
    if (next == previous + 1) return true;
    return previous > kSequenceWrapAbove && next < kSequenceRestart;
}

// `out` is written only when the whole frame has parsed. Its body is a view, so the frame must
// outlive the chunk.
Error parseChunk(std::span<const std::uint8_t> frame, Chunk& out) {
    uatcp::Header h;
    // No size limit is applied here, hence the maximum; the size only has to match the frame
    // exactly, as checked below.
    if (Error e = uatcp::parseHeader(frame, UINT32_MAX, h)) return e;
    if (h.type != MessageType::Message && h.type != MessageType::Open && h.type != MessageType::Close) {
        return Error::failure(fmt::format("opcua: {} message where a secure channel message belongs",
                                          uatcp::typeCode(h.type)));
    }
    if (h.size != frame.size()) {
        return Error::failure(fmt::format("opcua: {} message size {} does not match the {} bytes received",
                                          uatcp::typeCode(h.type), h.size, frame.size()));
    }
    Reader r(frame.subspan(uatcp::kHeaderSize));
    Chunk c;
    c.type = h.type;
    c.chunk = h.chunk;
    if (Error e = r.u32(c.channelId)) return e.wrap("opcua: secure channel header");
    if (h.type == MessageType::Open) {
        if (Error e = r.string(c.asymmetric.policyUri)) return e.wrap("opcua: security header");
        if (Error e = r.string(c.asymmetric.senderCertificate)) return e.wrap("opcua: security header");
        if (Error e = r.string(c.asymmetric.receiverThumbprint)) return e.wrap("opcua: security header");
    } else {
        if (Error e = r.u32(c.tokenId)) return e.wrap("opcua: security header");
    }
    if (Error e = r.u32(c.sequenceNumber)) return e.wrap("opcua: sequence header");
    if (Error e = r.u32(c.requestId)) return e.wrap("opcua: sequence header");
    // What is left after the sequence header is the body, so a signature or padding still in the
    // frame would end up in it.
    if (Error e = r.raw(r.remaining(), c.body)) return e;
    out = c;
    return {};
}

// Counts the body alone, without headers. A value equal to the limit passes, and a limit of 0 is
// not applied.
Error checkSendLimits(std::size_t bodySize, std::size_t chunkCount, const SendLimits& limits) {
    if (limits.maxMessageSize != 0 && bodySize > limits.maxMessageSize) {
        return Error::failure(fmt::format("opcua: request of {} bytes exceeds the server's limit of {} bytes",
                                          bodySize, limits.maxMessageSize));
    }
    if (limits.maxChunkCount != 0 && chunkCount > limits.maxChunkCount) {
        return Error::failure(fmt::format("opcua: request needs {} chunks, the server accepts {}", chunkCount,
                                          limits.maxChunkCount));
    }
    return {};
}

Error buildChunks(const OutgoingMessage& m, const SendLimits& limits, std::uint32_t& sequence,
                  std::vector<std::uint8_t>& out) {
    AsymmetricHeader asym;
    std::size_t overhead = kSecureHeaderSize + kSequenceHeaderSize;
    if (m.type == MessageType::Open) {
        asym.policyUri = kSecurityPolicyNone;
        overhead += asymmetricSize(asym);
    } else {
        overhead += 4;  // token id
    }
    // Equality fails too: a chunk with no room for body would make the division below divide by
    // zero.
    if (limits.chunkSize <= overhead) {
        return Error::failure(fmt::format("opcua: send buffer of {} bytes is too small", limits.chunkSize));
    }
    std::size_t room = limits.chunkSize - overhead;
    std::size_t count = std::max<std::size_t>(1, (m.body.size() + room - 1) / room);
    // The last check that can fail. From here on chunks go straight into `out` and `sequence`
    // moves with each one, so a new check belongs above this line.
    if (Error err = checkSendLimits(m.body.size(), count, limits)) return err;
    out.reserve(out.size() + m.body.size() + count * overhead);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t from = i * room;
        std::size_t n = std::min(room, m.body.size() - from);
        uatcp::writeHeader(out, m.type, i + 1 == count ? 'F' : 'C', static_cast<std::uint32_t>(overhead + n));
        Writer w(out);
        w.u32(m.channelId);
        if (m.type == MessageType::Open) {
            writeString(w, asym.policyUri);
            writeString(w, asym.senderCertificate);
            writeString(w, asym.receiverThumbprint);
        } else {
            w.u32(m.tokenId);
        }
        w.u32(sequence);
        sequence = nextSequence(sequence);
        w.u32(m.requestId);
        w.bytes(m.body.subspan(from, n));
    }
    return {};
}

Error decodeAbort(std::span<const std::uint8_t> body, AbortBody& out) {
    Reader r(body);
    AbortBody a;
    if (Error e = r.u32(a.error)) return e.wrap("opcua: abort chunk");
    if (Error e = r.string(a.reason)) return e.wrap("opcua: abort chunk");
    // An overlong reason is dropped, but the abort stays valid and keeps its error code.
    if (a.reason && a.reason->size() > uatcp::kMaxReasonLength) a.reason.reset();
    out = std::move(a);
    return {};
}

// Keeps an entry only for messages of several chunks. One that goes over a limit is reported as
// TooLarge once; its entry then stays, marked refused, so that the remaining chunks are recognised
// and dropped.
Assembler::Result Assembler::add(const Chunk& chunk) {
    Result res;
    res.requestId = chunk.requestId;
    auto it = partial_.find(chunk.requestId);
    // Anything but 'C' ends the message; 'A' is handled first, so the code below treats the rest
    // as a final chunk.
    bool last = chunk.chunk != 'C';

    if (chunk.chunk == 'A') {
        // After a refusal the request already had its TooLarge result, so an abort only clears the
        // entry and is not reported again.
        bool refused = it != partial_.end() && it->second.refused;
        if (it != partial_.end()) partial_.erase(it);
        if (refused) {
            res.outcome = Outcome::Dropped;
            return res;
        }
        res.outcome = Outcome::Aborted;
        if (Error e = decodeAbort(chunk.body, res.abort)) {
            res.abort.error = 0x80020000;  // BadInternalError: the abort itself was unreadable
            res.abort.reason = e.text();
        }
        return res;
    }

    if (it == partial_.end()) {
        if (last) {
            // The usual case: a message in one chunk.
            if (limits_.maxMessageSize != 0 && chunk.body.size() > limits_.maxMessageSize) {
                res.outcome = Outcome::TooLarge;
                res.error = Error::failure(fmt::format("opcua: response of {} bytes exceeds our limit of {} bytes",
                                                       chunk.body.size(), limits_.maxMessageSize));
                return res;
            }
            res.outcome = Outcome::Complete;
            // Copied because chunk.body points into the received frame. The chunk count needs no
            // check here, as one chunk is within any nonzero limit.
            res.body.assign(chunk.body.begin(), chunk.body.end());
            return res;
        }
        it = partial_.emplace(chunk.requestId, Partial{}).first;
    }

    Partial& p = it->second;
    if (p.refused) {
        if (last) partial_.erase(it);
        res.outcome = Outcome::Dropped;
        return res;
    }
    p.chunks += 1;
    // Checked before the bytes are added, so the stored body never exceeds the limit. With a limit
    // of 100, two chunks of 60 fail at the second, 120 > 100.
    std::size_t size = p.body.size() + chunk.body.size();
    if (limits_.maxChunkCount != 0 && p.chunks > limits_.maxChunkCount) {
        res.error = Error::failure(
            fmt::format("opcua: response has more than {} chunks, our limit", limits_.maxChunkCount));
    } else if (limits_.maxMessageSize != 0 && size > limits_.maxMessageSize) {
        res.error = Error::failure(fmt::format("opcua: response of at least {} bytes exceeds our limit of {} bytes",
                                               size, limits_.maxMessageSize));
    }
    if (res.error) {
        res.outcome = Outcome::TooLarge;
        // If the chunk over the limit is also the last, nothing more will come to clear a marker,
        // so the entry goes now.
        if (last) {
            partial_.erase(it);
        } else {
            p.refused = true;
            p.body = {};
        }
        return res;
    }
    p.body.insert(p.body.end(), chunk.body.begin(), chunk.body.end());
    if (!last) {
        res.outcome = Outcome::Partial;
        return res;
    }
    res.outcome = Outcome::Complete;
    // `p` refers into the map entry, so the body must be moved out before the erase.
    res.body = std::move(p.body);
    partial_.erase(it);
    return res;
}

// Also clears a refused marker; an id without an entry is simply ignored.
void Assembler::forget(std::uint32_t requestId) { partial_.erase(requestId); }

}  // namespace tarnel::opcua
