// One secure channel over one TCP connection: the Hello/Acknowledge
// handshake, OpenSecureChannel and its renewal, sending requests in chunks,
// and one reader that matches every response to its request. With
// credentials the chunks are signed (and encrypted) as their policy and mode
// ask; each token's keys come from the nonces of its OpenSecureChannel, and
// the keys of the token before stay usable for responses still under way.
//
// The reader has no thread of its own: a watch on the process-wide timer
// service runs it whenever the socket is readable; it assembles chunks,
// hands each finished response to the request that waits for it, and never
// blocks. Requests are pipelined: a caller holds the send lock only while
// its chunks are written, then waits on its own. When the socket fails or
// closes, the peer sends an Error message or breaks the protocol, the
// channel is lost: every waiting request fails at once with that text and
// so does every later one.
//
// Background work on the timer service: the token is renewed at 75% of its
// lifetime and, with a keep-alive set, a probe request goes out whenever
// nothing was sent for the keep-alive interval. An unanswered renewal or
// probe loses the channel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocols/opcua/client/chunk_security.h"
#include "protocols/opcua/client/chunks.h"
#include "protocols/opcua/client/uatcp.h"
#include "transport/clock.h"
#include "transport/read_watch.h"
#include "transport/tcp_stream.h"
#include "transport/timer_service.h"
#include "util/error.h"

namespace tarnel::opcua {

struct ChannelOptions {
    std::string endpointUrl;  // named in Hello
    std::string tcpAddress;   // host:port
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds requestTimeout{10'000};
    std::uint32_t requestedLifetimeMs = 3'600'000;
    // What we announce in Hello: the limits of what we receive, and the
    // largest chunk we send.
    std::uint32_t receiveBufferSize = 65536;
    std::uint32_t sendBufferSize = 65536;
    std::uint32_t maxMessageSize = 16 * 1024 * 1024;
    std::uint32_t maxChunkCount = 4096;
    // The policy, mode and certificates of a secured channel; none: policy
    // None.
    std::shared_ptr<const ChannelCredentials> security;
    // Called once, from whichever thread notices, when the channel is lost
    // (never for close()). Must not block.
    std::function<void(const Error&)> onLost;
};

// Counters every channel adds to.
struct ChannelCounters {
    std::atomic<std::int64_t>* requests = nullptr;
    std::atomic<std::int64_t>* timeouts = nullptr;
    std::atomic<std::int64_t>* transport = nullptr;
};
ChannelCounters channelCounters();

// The right to write to the socket, held by one thread at a time. Its
// bounded wait is a condition variable rather than a timed mutex, which the
// thread sanitizer follows.
class SendGate {
public:
    // Waits for the turn until `deadline` (forever without one); false when
    // the deadline came first.
    bool acquire(std::optional<transport::Deadline> deadline);
    bool tryAcquire();
    void release();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
};

// One turn at the gate, given back when it ends.
class SendTurn {
public:
    enum Try { kTry };
    explicit SendTurn(SendGate& g, std::optional<transport::Deadline> deadline = std::nullopt)
        : gate_(g), owns_(g.acquire(deadline)) {}
    SendTurn(SendGate& g, Try) : gate_(g), owns_(g.tryAcquire()) {}
    ~SendTurn() {
        if (owns_) gate_.release();
    }
    bool owns() const { return owns_; }
    SendTurn(const SendTurn&) = delete;
    SendTurn& operator=(const SendTurn&) = delete;

private:
    SendGate& gate_;
    bool owns_;
};

class SecureChannel : public std::enable_shared_from_this<SecureChannel> {
public:
    static std::shared_ptr<SecureChannel> make(ChannelOptions options);
    ~SecureChannel();

    // TCP connect, Hello and Acknowledge, the reader, OpenSecureChannel.
    // On failure the connection is closed again.
    Error open();

    // Sends one request body (type id and fields) as a MSG and waits for
    // the body of its response. `name` names the request in error texts
    // ("Read"). The time limit (the request time limit unless `timeout`
    // is given) covers the wait for the send turn, the writing and the
    // response.
    Error call(const std::string& name, std::span<const std::uint8_t> body, std::vector<std::uint8_t>& response,
               std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // The probe a keep-alive sends and the check of its response; both run
    // on the timer service.
    using ProbeBody = std::function<std::vector<std::uint8_t>()>;
    using ProbeCheck = std::function<Error(std::span<const std::uint8_t>)>;
    void startKeepAlive(std::chrono::milliseconds interval, ProbeBody body, ProbeCheck check);

    // Sends CloseSecureChannel if the channel is up, closes the socket,
    // stops the reader and the timer, and fails waiting requests with
    // "opcua: client closed". Harmless when already closed.
    void close();

    bool lost() const;
    // Adds the session's limit on the size of a request (from the answer to
    // CreateSession; 0: none) to the one of Acknowledge.
    void limitRequestSize(std::uint32_t maxMessageSize);

    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

private:
    struct Pending {
        std::string name;
        bool done = false;
        Error err;
        std::vector<std::uint8_t> body;
        std::condition_variable cv;
        // Background requests (renewal, probe) finish here on the timer
        // service instead of waking a caller.
        std::function<void(const Error&, std::vector<std::uint8_t>)> onDone;
        bool channelLost = false;  // failed because the channel went down
    };

    explicit SecureChannel(ChannelOptions options);

    Error handshake(transport::Deadline deadline);
    Error openChannel();
    // The OpenSecureChannel request; on a secured channel it carries a
    // fresh nonce, kept for the keys of the token it asks for.
    Error openRequest(std::uint32_t requestType, std::vector<std::uint8_t>& out);
    // Derives and installs the keys of a token the server granted.
    Error installToken(std::uint32_t tokenId, const ByteString& serverNonce);
    // A received frame in its plain form (checked and decrypted on a
    // secured channel).
    Error unprotect(const std::vector<std::uint8_t>& frame, std::vector<std::uint8_t>& plain);
    std::uint32_t takeRequestId();
    // Registers the request, sends it and waits for its response.
    Error request(uatcp::MessageType type, const std::string& name, std::span<const std::uint8_t> body,
                  std::vector<std::uint8_t>& response, std::chrono::milliseconds timeout);
    // Writes the chunks of one message; expects a send turn. A failed
    // write loses the channel.
    Error sendLocked(uatcp::MessageType type, std::span<const std::uint8_t> body, std::uint32_t requestId,
                     transport::Deadline deadline);
    Error waitFor(const std::shared_ptr<Pending>& p, std::uint32_t requestId, transport::Deadline deadline,
                  std::chrono::milliseconds timeout, std::vector<std::uint8_t>& response);

    // The reader, on the timer service.
    bool onReadable(int fd);
    Error handleFrame(const std::vector<std::uint8_t>& frame);
    void complete(std::uint32_t requestId, const Error& err, std::vector<std::uint8_t> body);

    // Marks the channel lost (shutting the socket down through
    // `shutdownFd` when the caller may use it), fails every waiting
    // request, stops the timer and tells the owner. Once only.
    void lose(const Error& err, int shutdownFd = -1);
    void failAll(const Error& err, bool channelLost);
    void stopBackground();

    // Renewal and keep-alive, on the timer service; arm() expects the
    // background lock held.
    void arm();
    void onTimer();
    bool startBackground(const char* name, uatcp::MessageType type, std::vector<std::uint8_t> body,
                         std::function<void(const Error&, std::vector<std::uint8_t>)> onDone);
    void startRenewal();
    void renewed(const Error& err, std::vector<std::uint8_t> body);
    void startProbe(const ProbeBody& probeBody);
    void probed(const Error& err, std::vector<std::uint8_t> body);

    ChannelOptions opt_;
    ChannelCounters counters_;
    std::shared_ptr<transport::TimerService> service_;

    // The socket is written and closed only during a send turn.
    mutable SendGate sendGate_;
    transport::TcpStream stream_;
    std::uint32_t sequence_ = 1;  // the next number to send
    SendLimits limits_;           // agreed in Acknowledge

    std::unique_ptr<transport::ReadWatch> watch_;  // started and stopped by the owner's thread

    // Reader state: only on the timer service once the watch runs.
    uatcp::FrameReader frames_;
    Assembler assembler_;
    bool haveSequence_ = false;
    std::uint32_t lastSequence_ = 0;

    std::atomic<std::uint32_t> channelId_{0};
    std::atomic<std::uint32_t> tokenId_{0};
    std::atomic<std::uint32_t> nextRequestId_{1};
    std::atomic<std::int64_t> lastSend_{0};  // steady clock, ns

    // Secured channels only: the chunk protection and the keys per token
    // (the current one and the one before), under their own lock.
    std::unique_ptr<ChunkSecurity> chunkSecurity_;
    std::mutex keysMu_;
    std::vector<std::uint8_t> openNonce_;  // of the OpenSecureChannel under way
    std::map<std::uint32_t, std::shared_ptr<const security::ChannelKeys>> keys_;

    mutable std::mutex mu_;  // guards what follows
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
    bool down_ = false;  // lost or closed
    Error failure_;
    bool opened_ = false;  // OpenSecureChannel succeeded

    // The timer and the background requests; its own lock.
    struct Background;
    std::unique_ptr<Background> bg_;
};

}  // namespace tarnel::opcua
