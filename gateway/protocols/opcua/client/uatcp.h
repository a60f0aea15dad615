// The connection layer of opc.tcp: the 8-byte message header, Hello,
// Acknowledge and Error, and the splitting of the incoming byte stream into
// whole messages, each checked against the agreed receive buffer before
// anything else looks at it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocols/opcua/encoding/types.h"
#include "util/error.h"

namespace tarnel::opcua::uatcp {

inline constexpr std::size_t kHeaderSize = 8;
// The smallest receive and send buffers the protocol allows.
inline constexpr std::uint32_t kMinBufferSize = 8192;
// Endpoint URLs in Hello and reasons in Error stay below this.
inline constexpr std::size_t kMaxUrlLength = 4096;
inline constexpr std::size_t kMaxReasonLength = 4096;

enum class MessageType : std::uint8_t { Hello, Acknowledge, Error, ReverseHello, Message, Open, Close };

// The three letters of a message type ("HEL", "MSG", ...).
const char* typeCode(MessageType t);

struct Header {
    MessageType type = MessageType::Message;
    char chunk = 'F';  // 'F' final, 'C' intermediate, 'A' abort
    std::uint32_t size = 0;  // the whole message, header included
};

// Reads and checks the header at the start of `bytes` (at least 8 bytes):
// a known type, a chunk letter the type allows, a size that covers the
// header and stays within `maxSize`.
Error parseHeader(std::span<const std::uint8_t> bytes, std::uint32_t maxSize, Header& out);
void writeHeader(std::vector<std::uint8_t>& out, MessageType type, char chunk, std::uint32_t size);

struct Hello {
    std::uint32_t protocolVersion = 0;
    std::uint32_t receiveBufferSize = 0;
    std::uint32_t sendBufferSize = 0;
    std::uint32_t maxMessageSize = 0;
    std::uint32_t maxChunkCount = 0;
    std::string endpointUrl;
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct Acknowledge {
    std::uint32_t protocolVersion = 0;
    std::uint32_t receiveBufferSize = 0;
    std::uint32_t sendBufferSize = 0;
    std::uint32_t maxMessageSize = 0;
    std::uint32_t maxChunkCount = 0;
    friend bool operator==(const Acknowledge&, const Acknowledge&) = default;
};

struct ErrorMessage {
    StatusCode error = 0;
    std::optional<std::string> reason;
    friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

// Hello as a whole message, header included.
std::vector<std::uint8_t> encode(const Hello& m);

// The part after the header. Bytes left over after an Acknowledge are
// refused; a reason in Error beyond kMaxReasonLength is dropped.
Error decode(std::span<const std::uint8_t> body, Acknowledge& out);
Error decode(std::span<const std::uint8_t> body, ErrorMessage& out);

// Collects the incoming byte stream and hands out whole messages.
class FrameReader {
public:
    explicit FrameReader(std::uint32_t maxSize) : maxSize_(maxSize) {}
    void setMaxSize(std::uint32_t maxSize) { maxSize_ = maxSize; }

    void feed(std::span<const std::uint8_t> bytes);
    // Moves the next whole message into `frame` and sets `got`; leaves
    // `got` false when more bytes are needed. A bad header is an error and
    // the stream cannot be read further.
    Error next(std::vector<std::uint8_t>& frame, bool& got);

private:
    std::uint32_t maxSize_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
};

}  // namespace tarnel::opcua::uatcp
