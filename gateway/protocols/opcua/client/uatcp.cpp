// The connection layer of opc.tcp: message headers, Hello written, Acknowledge
// and Error read, and the frame reader.
#include "protocols/opcua/client/uatcp.h"

#include <array>

#include <fmt/format.h>

#include "protocols/opcua/encoding/binary.h"
#include "util/gofmt.h"

namespace tarnel::opcua::uatcp {
namespace {

struct TypeName {
    MessageType type;
    const char* code;
};
constexpr TypeName kTypes[] = {
    {MessageType::Hello, "HEL"},   {MessageType::Acknowledge, "ACK"}, {MessageType::Error, "ERR"},
    {MessageType::ReverseHello, "RHE"}, {MessageType::Message, "MSG"}, {MessageType::Open, "OPN"},
    {MessageType::Close, "CLO"},
};

// The types that travel on a secure channel; parseHeader lets only these use chunk letters other
// than 'F'.
bool isSecure(MessageType t) {
    return t == MessageType::Message || t == MessageType::Open || t == MessageType::Close;
}

// Fills in the size once the message is complete. It sits at offset 4, after three type letters
// and the chunk letter, so `out` must start with a header.
std::vector<std::uint8_t> finish(std::vector<std::uint8_t> out) {
    Writer(out).patchU32(4, static_cast<std::uint32_t>(out.size()));
    return out;
}

// The version and limit fields that Hello and Acknowledge share, in wire
// order.
template <class M>
auto limitFields(M& m) {
    // Holds pointers into `m`, so the result must not outlive it. Encoding and decoding both walk
    // this array, so changing the order changes the wire format.
    return std::array{&m.protocolVersion, &m.receiveBufferSize, &m.sendBufferSize, &m.maxMessageSize,
                      &m.maxChunkCount};
}

Error noTrailing(const Reader& r, const char* what) {
    if (r.remaining() == 0) return {};
    return Error::failure(fmt::format("opcua: {} message has {} bytes left over", what, r.remaining()));
}

}  // namespace

const char* typeCode(MessageType t) {
    for (const auto& n : kTypes) {
        if (n.type == t) return n.code;
    }
    return "???";
}

// Works on a local header and assigns `out` only at the end, so a refused header leaves the
// caller's value as it was.
Error parseHeader(std::span<const std::uint8_t> bytes, std::uint32_t maxSize, Header& out) {
    if (bytes.size() < kHeaderSize) return Error::failure("opcua: message header cut short");
    std::string code(reinterpret_cast<const char*>(bytes.data()), 3);
    const TypeName* found = nullptr;
    for (const auto& n : kTypes) {
        if (code == n.code) found = &n;
    }
    if (!found) return Error::failure(fmt::format("opcua: unknown message type {}", gofmt::quote(code)));
    Header h;
    h.type = found->type;
    h.chunk = static_cast<char>(bytes[3]);
    bool chunkOk = h.chunk == 'F' || (isSecure(h.type) && (h.chunk == 'C' || h.chunk == 'A'));
    if (!chunkOk) {
        return Error::failure(fmt::format("opcua: {} message with chunk type {}", code,
                                          gofmt::quote(std::string(1, h.chunk))));
    }
    // The size is little-endian: bytes 1C 00 00 00 mean 28. The casts keep the top byte's shift
    // out of signed arithmetic.
    h.size = static_cast<std::uint32_t>(bytes[4]) | static_cast<std::uint32_t>(bytes[5]) << 8 |
             static_cast<std::uint32_t>(bytes[6]) << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
    // FrameReader::next advances by this size, so a size of 0 let through would hand out empty
    // frames without moving on.
    if (h.size < kHeaderSize) {
        return Error::failure(fmt::format("opcua: {} message size {} is smaller than its header", code, h.size));
    }
    // Checked before the body has arrived, so the reader does not go on collecting bytes for a
    // message that is too large.
    if (h.size > maxSize) {
        return Error::failure(
            fmt::format("opcua: {} message of {} bytes exceeds the receive buffer of {} bytes", code, h.size, maxSize));
    }
    out = h;
    return {};
}

void writeHeader(std::vector<std::uint8_t>& out, MessageType type, char chunk, std::uint32_t size) {
    const char* code = typeCode(type);
    // Copies exactly three letters, without the terminating zero.
    out.insert(out.end(), code, code + 3);
    out.push_back(static_cast<std::uint8_t>(chunk));
    Writer(out).u32(size);
}

std::vector<std::uint8_t> encode(const Hello& m) {
    std::vector<std::uint8_t> out;
    // The size 0 is a placeholder that finish overwrites.
    writeHeader(out, MessageType::Hello, 'F', 0);
    Writer w(out);
    for (const std::uint32_t* f : limitFields(m)) w.u32(*f);
    w.string(m.endpointUrl);
    return finish(std::move(out));
}

Error decode(std::span<const std::uint8_t> body, Acknowledge& out) {
    Reader r(body);
    Acknowledge m;
    for (std::uint32_t* f : limitFields(m)) {
        if (Error e = r.u32(*f)) return e;
    }
    if (Error e = noTrailing(r, "ACK")) return e;
    out = m;
    return {};
}

// Unlike an Acknowledge, bytes after the reason are not refused.
Error decode(std::span<const std::uint8_t> body, ErrorMessage& out) {
    Reader r(body);
    ErrorMessage m;
    if (Error e = r.u32(m.error)) return e;
    if (Error e = r.string(m.reason)) return e;
    // Reasons beyond the limit are ignored, as the protocol asks.
    if (m.reason && m.reason->size() > kMaxReasonLength) m.reason.reset();
    out = std::move(m);
    return {};
}

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
    // With everything consumed, the buffer can be emptied without moving any bytes.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
        // Moving the rest to the front is put off until the consumed part exceeds 64 KiB and half
        // the buffer, which keeps the copying rare. With 70000 of 100000 bytes consumed, 30000 are
        // moved; with 70000 of 200000, nothing is yet.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Call repeatedly after each feed until `got` stays false, as one feed may complete several
// messages. After an error `start_` has not moved, so the bad header stays in front.
Error FrameReader::next(std::vector<std::uint8_t>& frame, bool& got) {
    got = false;
    std::span<const std::uint8_t> rest(buffer_.data() + start_, buffer_.size() - start_);
    if (rest.size() < kHeaderSize) return {};
    Header h;
    if (Error e = parseHeader(rest, maxSize_, h)) return e;
    if (rest.size() < h.size) return {};
    // The frame is a copy, so a later feed that moves or reallocates the buffer does not affect
    // it.
    frame.assign(rest.begin(), rest.begin() + h.size);
    start_ += h.size;
    got = true;
    return {};
}

}  // namespace tarnel::opcua::uatcp
