// The secure conversation layer with security policy None: message chunks
// (OPN with the asymmetric security header, MSG and CLO with the token id),
// the sequence header, splitting an outgoing message into chunks and
// assembling incoming chunks into messages per request id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocols/opcua/client/uatcp.h"
#include "protocols/opcua/encoding/types.h"
#include "util/error.h"

namespace tarnel::opcua {

inline constexpr const char* kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";

// Sequence numbers may wrap once above this value, to a number below
// kSequenceRestart.
inline constexpr std::uint32_t kSequenceWrapAbove = 4294966271u;  // UInt32 max - 1024
inline constexpr std::uint32_t kSequenceRestart = 1024;

struct AsymmetricHeader {
    std::optional<std::string> policyUri;
    std::optional<std::string> senderCertificate;
    std::optional<std::string> receiverThumbprint;
    friend bool operator==(const AsymmetricHeader&, const AsymmetricHeader&) = default;
};

// One chunk as received; `body` points into the frame it was parsed from.
struct Chunk {
    uatcp::MessageType type = uatcp::MessageType::Message;  // Message, Open or Close
    char chunk = 'F';
    std::uint32_t channelId = 0;
    AsymmetricHeader asymmetric;  // Open
    std::uint32_t tokenId = 0;    // Message and Close
    std::uint32_t sequenceNumber = 0;
    std::uint32_t requestId = 0;
    std::span<const std::uint8_t> body;
};

// Parses a whole MSG, OPN or CLO frame (header included).
Error parseChunk(std::span<const std::uint8_t> frame, Chunk& out);

// The sequence number after `n`, wrapping as the protocol asks.
std::uint32_t nextSequence(std::uint32_t n);
// Whether a peer's chunk numbered `next` may follow one numbered `previous`.
bool sequenceFollows(std::uint32_t previous, std::uint32_t next);

// What is known about the other side's limits when sending.
struct SendLimits {
    std::uint32_t chunkSize = uatcp::kMinBufferSize;  // the largest chunk, header included
    std::uint32_t maxMessageSize = 0;                  // of the body; 0: no limit
    std::uint32_t maxChunkCount = 0;                   // 0: no limit
};

// Fails when a body of `bodySize` bytes in `chunkCount` chunks breaks the
// server's limits on a request's size or chunks.
Error checkSendLimits(std::size_t bodySize, std::size_t chunkCount, const SendLimits& limits);

struct OutgoingMessage {
    uatcp::MessageType type = uatcp::MessageType::Message;
    std::uint32_t channelId = 0;
    std::uint32_t tokenId = 0;  // Message and Close
    std::uint32_t requestId = 0;
    std::span<const std::uint8_t> body;  // type id and fields
};

// Splits `m` into 'C' chunks and a final 'F', numbering them from
// `sequence` on (which is left at the next number to use), and appends the
// chunks to `out`. Fails, appending nothing and using no number, when the
// body breaks the limits.
Error buildChunks(const OutgoingMessage& m, const SendLimits& limits, std::uint32_t& sequence,
                  std::vector<std::uint8_t>& out);

// The body of an abort chunk.
struct AbortBody {
    StatusCode error = 0;
    std::optional<std::string> reason;
};
Error decodeAbort(std::span<const std::uint8_t> body, AbortBody& out);

// Puts together the chunks of incoming messages, one partial message per
// request id, within the limits we announced in Hello.
class Assembler {
public:
    struct Limits {
        std::uint32_t maxMessageSize = 0;  // 0: no limit
        std::uint32_t maxChunkCount = 0;   // 0: no limit
    };
    enum class Outcome {
        Partial,    // kept, more to come
        Complete,   // `body` holds the whole message
        Aborted,    // the sender gave up: `abort` says why
        TooLarge,   // over a limit: `error` says which; the rest is dropped
        Dropped,    // a later chunk of a message already refused
    };
    struct Result {
        Outcome outcome = Outcome::Partial;
        std::uint32_t requestId = 0;
        std::vector<std::uint8_t> body;
        AbortBody abort;
        Error error;
    };

    explicit Assembler(Limits limits) : limits_(limits) {}

    Result add(const Chunk& chunk);
    // Forgets a partial message (its caller went away).
    void forget(std::uint32_t requestId);

private:
    struct Partial {
        std::vector<std::uint8_t> body;
        std::uint32_t chunks = 0;
        bool refused = false;
    };
    Limits limits_;
    std::map<std::uint32_t, Partial> partial_;
};

}  // namespace tarnel::opcua
