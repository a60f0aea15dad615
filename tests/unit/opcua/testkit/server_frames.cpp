// Acknowledge and Error written whole, Hello read, and abort chunk bodies
// written, as a server does.
#include "testkit/server_frames.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "protocols/opcua/encoding/binary.h"

namespace tarnel::opcua::uatcp {
namespace {

// The header with its size filled in once the body is written.
std::vector<std::uint8_t> finish(std::vector<std::uint8_t> out) {
    // The size field follows the three type letters and the chunk letter, hence offset 4. It
    // counts the header too: an Acknowledge is 8 + 5 * 4 = 28 bytes.
    Writer(out).patchU32(4, static_cast<std::uint32_t>(out.size()));
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode(const Acknowledge& m) {
    std::vector<std::uint8_t> out;
    writeHeader(out, MessageType::Acknowledge, 'F', 0);
    Writer w(out);
    // The order of this list is the order on the wire.
    for (std::uint32_t f : {m.protocolVersion, m.receiveBufferSize, m.sendBufferSize, m.maxMessageSize,
                            m.maxChunkCount}) {
        w.u32(f);
    }
    return finish(std::move(out));
}

std::vector<std::uint8_t> encode(const ErrorMessage& m) {
    std::vector<std::uint8_t> out;
    writeHeader(out, MessageType::Error, 'F', 0);
    Writer w(out);
    w.u32(m.error);
    w.string(m.reason);
    return finish(std::move(out));
}

Error decode(std::span<const std::uint8_t> body, Hello& out) {
    Reader r(body);
    // Decodes into a local, so an early return leaves the caller's Hello as it was.
    Hello m;
    std::optional<std::string> url;
    for (std::uint32_t* f : {&m.protocolVersion, &m.receiveBufferSize, &m.sendBufferSize, &m.maxMessageSize,
                             &m.maxChunkCount}) {
        if (Error e = r.u32(*f)) return e;
    }
    if (Error e = r.string(url)) return e;
    // A null string and an empty one both end up as an empty URL.
    m.endpointUrl = url.value_or("");
    if (r.remaining() != 0) {
        return Error::failure(fmt::format("opcua: HEL message has {} bytes left over", r.remaining()));
    }
    out = std::move(m);
    return {};
}

}  // namespace tarnel::opcua::uatcp

namespace tarnel::opcua {

// The same two fields as an Error message, but with no header and no size to patch, since this is
// only a chunk's body.
std::vector<std::uint8_t> encodeAbort(const AbortBody& a) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.u32(a.error);
    w.string(a.reason);
    return out;
}

}  // namespace tarnel::opcua
