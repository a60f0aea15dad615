// The receiving side of our OPC UA client on arbitrary bytes. The first
// byte picks what the rest is:
//   even: a byte stream from the server, fed to the frame reader in pieces
//         of 1 + (byte >> 1) bytes; each message goes through chunk parsing
//         and assembly (small limits) and each assembled body through every
//         response decoder;
//   odd:  one message body (or connection-layer message body) for every
//         decoder directly.
// Whatever a decoder accepts is encoded, decoded and encoded again: the two
// encodings must be the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocols/opcua/client/chunks.h"
#include "protocols/opcua/client/messages.h"
#include "protocols/opcua/client/uatcp.h"
#include "testkit/server_frames.h"
#include "testkit/server_messages.h"

namespace {

using namespace tarnel;
using namespace tarnel::opcua;
using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes encodeAnswer(const msg::Answer<T>& a) {
    return a.fault ? msg::encodeBody(*a.fault) : msg::encodeBody(a.response);
}

template <typename T>
void response(std::span<const std::uint8_t> body) {
    msg::Answer<T> first;
    if (msg::decodeAnswer(body, first)) return;
    Bytes once = encodeAnswer(first);
    msg::Answer<T> second;
    if (msg::decodeAnswer(once, second)) std::abort();
    if (encodeAnswer(second) != once) std::abort();
}

void responses(std::span<const std::uint8_t> body) {
    response<msg::OpenSecureChannelResponse>(body);
    response<msg::CreateSessionResponse>(body);
    response<msg::ActivateSessionResponse>(body);
    response<msg::CloseSessionResponse>(body);
    response<msg::ReadResponse>(body);
    response<msg::WriteResponse>(body);
}

template <typename T>
void connectionMessage(std::span<const std::uint8_t> body) {
    T first;
    if (uatcp::decode(body, first)) return;
    Bytes once = uatcp::encode(first);
    T second;
    if (uatcp::decode(std::span<const std::uint8_t>(once).subspan(uatcp::kHeaderSize), second)) std::abort();
    if (uatcp::encode(second) != once) std::abort();
}

void abortBody(std::span<const std::uint8_t> body) {
    AbortBody first;
    if (decodeAbort(body, first)) return;
    Bytes once = encodeAbort(first);
    AbortBody second;
    if (decodeAbort(once, second)) std::abort();
    if (encodeAbort(second) != once) std::abort();
}

void stream(std::span<const std::uint8_t> bytes, std::size_t piece) {
    uatcp::FrameReader frames(8192);
    Assembler assembler(Assembler::Limits{16384, 8});
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        frames.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
        for (;;) {
            Bytes frame;
            bool got = false;
            if (frames.next(frame, got)) return;  // the stream cannot go on
            if (!got) break;
            uatcp::Header h;
            if (uatcp::parseHeader(frame, 8192, h)) std::abort();  // the reader checked it
            std::span<const std::uint8_t> body = std::span<const std::uint8_t>(frame).subspan(uatcp::kHeaderSize);
            switch (h.type) {
                case uatcp::MessageType::Acknowledge: connectionMessage<uatcp::Acknowledge>(body); break;
                case uatcp::MessageType::Error: connectionMessage<uatcp::ErrorMessage>(body); break;
                case uatcp::MessageType::Message:
                case uatcp::MessageType::Open:
                case uatcp::MessageType::Close: {
                    Chunk c;
                    if (parseChunk(frame, c)) break;
                    Assembler::Result r = assembler.add(c);
                    if (r.outcome == Assembler::Outcome::Complete) {
                        if (r.body.size() > 16384) std::abort();
                        responses(r.body);
                    }
                    if (r.outcome == Assembler::Outcome::TooLarge && !r.error) std::abort();
                    break;
                }
                default: break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        stream(rest, 1 + (data[0] >> 1));
    } else {
        responses(rest);
        connectionMessage<uatcp::Acknowledge>(rest);
        connectionMessage<uatcp::ErrorMessage>(rest);
        connectionMessage<uatcp::Hello>(rest);
        abortBody(rest);
    }
    return 0;
}
