// A scripted OPC UA server on a loopback socket: Hello, OpenSecureChannel
// (Issue and Renew), CreateSession, ActivateSession, Read, Write,
// CloseSession and CloseSecureChannel, answered from a small table of node
// values. Every message received is recorded, chunks included. A hook sees
// each request first and may answer it its own way: late, out of order, in
// chunks, with a fault, an abort, an Error message, or not at all.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocols/opcua/client/chunks.h"
#include "protocols/opcua/client/messages.h"
#include "protocols/opcua/client/uatcp.h"
#include "testkit/server_frames.h"
#include "testkit/server_messages.h"
#include "wire_peer.h"

namespace tarnel::opcua::testing {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The leading hex 8 in these codes is the Bad severity of OPC UA, so a client has to treat them as
// failures.
inline constexpr StatusCode kBadNodeIdUnknown = 0x80340000;
inline constexpr StatusCode kBadSessionIdInvalid = 0x80250000;
inline constexpr StatusCode kBadTcpInternalError = 0x80820000;
inline constexpr StatusCode kBadSecurityModeRejected = 0x80540000;
inline constexpr StatusCode kBadIdentityTokenRejected = 0x80210000;
inline constexpr StatusCode kBadResponseTooLarge = 0x80B90000;
inline constexpr StatusCode kBadServiceUnsupported = 0x800B0000;

// One chunk as received.
struct ReceivedChunk {
    // 'F' ends a message, 'C' says more chunks follow, 'A' aborts the message.
    char chunk = 'F';
    std::uint32_t channelId = 0;
    std::uint32_t tokenId = 0;
    std::uint32_t sequenceNumber = 0;
    std::uint32_t requestId = 0;
    // In OPC UA, OPN chunks carry this security header where MSG and CLO chunks carry a token id.
    AsymmetricHeader asymmetric;
    Bytes frame;
};

// One whole message as received.
struct Received {
    uatcp::MessageType type = uatcp::MessageType::Message;
    std::uint32_t requestId = 0;
    // Stays 0 for an aborted message, which is recorded before decoding is tried.
    std::uint32_t typeId = 0;
    // Stays 0 when the request header does not decode; respond() then echoes 0.
    std::uint32_t requestHandle = 0;
    Bytes body;  // type id and fields
    // In order of arrival; `body` is their bodies joined in the same order.
    std::vector<ReceivedChunk> chunks;

    // The message decoded; a default one when it does not decode.
    template <typename T>
    T as() const {
        T m{};
        (void)msg::decodeBody(body, m);
        return m;
    }
};

// Builds the key of the value table. Kind is part of it, so a numeric and a text id in one
// namespace stay apart: namespace 2, kind value 0, number 5 gives "2/0/5/". The text comes last,
// so a slash inside it cannot blur the parts before it.
inline std::string nodeKey(const NodeId& n) {
    return std::to_string(n.ns) + "/" + std::to_string(static_cast<int>(n.kind)) + "/" + std::to_string(n.numeric) +
           "/" + n.text;
}

// The type and the C++ type held in `value` are not checked against each other; the caller must
// pair them, as Int32 with std::int32_t in answer().
inline Variant scalar(BuiltinType type, Scalar value) {
    Variant v;
    v.type = type;
    v.values.push_back(std::move(value));
    return v;
}

inline DataValue valueOf(Variant v) {
    DataValue d;
    d.value = std::move(v);
    return d;
}

// `mode` is the OPC UA security mode: 1 None, 2 Sign, 3 SignAndEncrypt. The URL is a fixed text,
// not the address the server really listens on.
inline msg::EndpointDescription endpoint(std::uint32_t mode, const std::string& policy,
                                         std::vector<msg::UserTokenPolicy> tokens) {
    msg::EndpointDescription e;
    e.endpointUrl = UaString{"opc.tcp://127.0.0.1:4840"};
    e.securityMode = mode;
    e.securityPolicyUri = UaString{policy};
    e.userIdentityTokens = std::move(tokens);
    return e;
}

inline msg::UserTokenPolicy tokenPolicy(const std::string& id, std::uint32_t type) {
    msg::UserTokenPolicy p;
    p.policyId = UaString{id};
    p.tokenType = type;
    return p;
}

// Needed up here because Conn holds a reference to the server that creates it.
class FakeServer;

// The server's side of one connection, for hooks to answer with.
class Conn {
public:
    // Borrows both the socket and the server and closes nothing. serve() keeps the Conn on its
    // stack, so a hook must not hold on to it after the connection ends.
    Conn(int fd, FakeServer& server) : fd_(fd), server_(server) {}

    // Sends raw bytes.
    void send(const Bytes& bytes) { tarnel::testing::writeAll(fd_, bytes); }

    // Answers `r` with `resp` (its handle set to the request's), in chunks
    // of at most `chunkSize` bytes.
    template <typename T>
    void respond(const Received& r, T resp, std::uint32_t chunkSize = 65536) {
        // `resp` is a copy, so stamping it leaves the hook's own object alone.
        resp.header.requestHandle = r.requestHandle;
        resp.header.timestamp = msg::now();
        // An OpenSecureChannel request has to be answered in an OPN message; other requests are
        // answered in MSG.
        send(frames(r.type == uatcp::MessageType::Open ? uatcp::MessageType::Open : uatcp::MessageType::Message,
                    r.requestId, msg::encodeBody(resp), chunkSize));
    }

    // A fault goes out as an ordinary response, with the request's id and handle, so the client
    // can match it to its call.
    void fault(const Received& r, StatusCode code) {
        msg::ServiceFault f;
        f.header.serviceResult = code;
        respond(r, f);
    }

    // Some of a response, then an abort chunk.
    void abort(const Received& r, StatusCode code, const std::string& reason) {
        // The 'C' chunk carries 100 filler bytes, so the client already holds part of a response
        // when the abort arrives. Both chunks use the same request id and go out in one write.
        Bytes out;
        Bytes part(100, 0xAB);
        appendChunk(out, 'C', r.requestId, part);
        appendChunk(out, 'A', r.requestId, encodeAbort(AbortBody{code, reason}));
        send(out);
    }

    // An Error message has no request id, so it concerns the connection as a whole. The socket
    // stays open here.
    void error(StatusCode code, const std::string& reason) { send(uatcp::encode(uatcp::ErrorMessage{code, reason})); }

    // The chunks of one message from this server.
    Bytes frames(uatcp::MessageType type, std::uint32_t requestId, const Bytes& body, std::uint32_t chunkSize = 65536) {
        // Building takes the sequence numbers, not sending. A hook that builds two messages and
        // sends the second first therefore puts sequence numbers out of order on the wire. The two
        // zeros in SendLimits mean no limit on message size or chunk count.
        Bytes out;
        OutgoingMessage m{type, channelId, tokenId, requestId, body};
        (void)buildChunks(m, SendLimits{chunkSize, 0, 0}, sequence, out);
        return out;
    }

    // One chunk with any letter and body.
    void appendChunk(Bytes& out, char chunk, std::uint32_t requestId, const Bytes& body) {
        // `out` may already hold earlier chunks, so the start of this one is kept for the size
        // patch.
        std::size_t at = out.size();
        // Size 0 is a placeholder until the body is written.
        uatcp::writeHeader(out, uatcp::MessageType::Message, chunk, 0);
        Writer w(out);
        w.u32(channelId);
        w.u32(tokenId);
        w.u32(sequence);
        // Not a plain increment, because sequence numbers wrap before the 32-bit limit.
        sequence = nextSequence(sequence);
        w.u32(requestId);
        w.bytes(body);
        // The size field sits at offset 4, after three type letters and the chunk letter, and
        // counts the header too. With abort()'s 100 filler bytes it is 8 + 16 + 100 = 124.
        w.patchU32(at + 4, static_cast<std::uint32_t>(out.size() - at));
    }

    int fd() const { return fd_; }
    FakeServer& server() { return server_; }

    std::uint32_t channelId = 7;
    // 0 until the first OpenSecureChannel; the default answer adds one each time, so the first
    // token is 1 and a renewal gives 2.
    std::uint32_t tokenId = 0;
    // The next number to send. The first chunk goes out as 51, so a client must accept a start
    // other than 1.
    std::uint32_t sequence = 51;
    std::vector<Received> held;  // for hooks that answer later

private:
    int fd_;
    FakeServer& server_;
};

// serve() runs a connection on the peer's side while the test calls the public methods. It takes
// the Hello, joins chunks into messages, records each one, offers it to the hook and otherwise
// calls answer(). The hook, the values and the records are shared between both sides under mu_;
// options_ is set once in the constructor and read without the lock.
class FakeServer {
public:
    // Sees every request first; returns true when it answered (or chose
    // not to).
    using Hook = std::function<bool(Conn&, const Received&)>;

    struct Options {
        // Protocol version, receive buffer, send buffer, largest message, most chunks; 0 in the
        // last two means no limit.
        uatcp::Acknowledge ack{0, 65536, 65536, 0, 0};
        // The connection ends right after this message.
        std::optional<uatcp::ErrorMessage> helloError;  // answer Hello with this Error message
        // Checked first, so it wins when helloError is set too.
        bool silentHello = false;                        // never answer Hello
        std::uint32_t revisedLifetime = 0;               // 0: as requested
        // In milliseconds: 20 minutes.
        double revisedSessionTimeout = 1'200'000;
        std::uint32_t maxRequestMessageSize = 0;
        std::vector<msg::EndpointDescription> endpoints = {
            endpoint(1, kSecurityPolicyNone, {tokenPolicy("anonymous-none", msg::kTokenAnonymous)})};
        // A namespace's position is its index: the OPC UA namespace is 0 and the second one is 1.
        std::vector<std::string> namespaces = {"http://opcfoundation.org/UA/", "urn:tarnel:fake"};
    };

    FakeServer() : FakeServer(Options{}) {}
    explicit FakeServer(Options options) : options_(std::move(options)) {
        // Created in the body, when the other members exist, because the callback uses `this` from
        // another thread.
        peer_ = std::make_unique<tarnel::testing::TcpPeer>([this](int fd, int index) { serve(fd, index); });
    }
    ~FakeServer() {
        // Set before the peer goes, so that a serve() waiting in readFrame() sees it within about
        // 20 ms and returns.
        stop_ = true;
        peer_.reset();
    }

    std::string address() const { return peer_->address(); }
    std::string url() const { return "opc.tcp://" + address() + "/fake"; }

    // serve() copies the hook before each request, so a new one takes effect from the next request
    // and a running one is not disturbed.
    void hook(Hook h) {
        std::lock_guard l(mu_);
        hook_ = std::move(h);
    }
    // answer() also calls this for Write requests, so a test can read back with get() what the
    // client wrote.
    void set(const NodeId& node, DataValue v) {
        std::lock_guard l(mu_);
        values_[nodeKey(node)] = std::move(v);
    }
    std::optional<DataValue> get(const NodeId& node) {
        std::lock_guard l(mu_);
        auto it = values_.find(nodeKey(node));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

    std::vector<Received> received() {
        std::lock_guard l(mu_);
        return received_;
    }
    // The requests of one type id, in order.
    std::vector<Received> received(std::uint32_t typeId) {
        std::lock_guard l(mu_);
        std::vector<Received> out;
        for (const auto& r : received_) {
            if (r.typeId == typeId) out.push_back(r);
        }
        return out;
    }
    // Filled together with helloFrames_ under one lock, so the same index in both lists is the
    // same connection. A Hello that does not decode is in neither.
    std::vector<uatcp::Hello> hellos() {
        std::lock_guard l(mu_);
        return hellos_;
    }
    std::vector<Bytes> helloFrames() {
        std::lock_guard l(mu_);
        return helloFrames_;
    }
    // Waits up to 5 s for `pred` over what was received.
    bool waitFor(const std::function<bool(const std::vector<Received>&)>& pred) {
        // `pred` runs with mu_ held. It must not call received(), get() or another method that
        // locks, because std::mutex is not recursive and the call would deadlock.
        std::unique_lock l(mu_);
        return cv_.wait_for(l, 5s, [&] { return pred(received_); });
    }
    // Connections that ended, and whether the client closed them first.
    int ended() {
        std::lock_guard l(mu_);
        return ended_;
    }
    // `n` is the total since the server was built, not a number of further connections.
    bool waitEnded(int n) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, 5s, [&] { return ended_ >= n; });
    }
    int accepted() const { return peer_->accepted(); }
    // Lets a hook that waits or loops notice that the server is being destroyed.
    bool stopping() const { return stop_; }

    // The default answer to a request.
    void answer(Conn& c, const Received& r);

    // Reads one message; empty when the client closed the connection or
    // the server stops.
    Bytes readFrame(int fd) {
        for (;;) {
            if (stop_) return {};
            pollfd p{fd, POLLIN, 0};
            // Waits in 20 ms steps so that stop_ is looked at even when the client sends nothing.
            int n = ::poll(&p, 1, 20);
            if (n < 0) return {};
            if (n > 0) break;
        }
        Bytes head = tarnel::testing::readN(fd, uatcp::kHeaderSize);
        if (head.size() < uatcp::kHeaderSize) return {};
        // The size is little-endian and includes the 8 header bytes: 2D 00 00 00 is 45, so 37 more
        // bytes are read.
        std::uint32_t size = static_cast<std::uint32_t>(head[4]) | static_cast<std::uint32_t>(head[5]) << 8 |
                             static_cast<std::uint32_t>(head[6]) << 16 | static_cast<std::uint32_t>(head[7]) << 24;
        if (size > uatcp::kHeaderSize) {
            Bytes rest = tarnel::testing::readN(fd, size - uatcp::kHeaderSize);
            if (rest.size() != size - uatcp::kHeaderSize) return {};
            head.insert(head.end(), rest.begin(), rest.end());
        }
        return head;
    }

    // Reads until the client goes away: a server that stopped answering.
    void drain(int fd) {
        while (!readFrame(fd).empty()) {
        }
    }

private:
    void record(const Received& r) {
        std::lock_guard l(mu_);
        received_.push_back(r);
        cv_.notify_all();
    }

    void serve(int fd, int) {
        // Counts the connection in its destructor, so each early return below is counted and wakes
        // waitEnded().
        struct Ended {
            FakeServer* s;
            ~Ended() {
                std::lock_guard l(s->mu_);
                ++s->ended_;
                s->cv_.notify_all();
            }
        } ended{this};
        Conn c(fd, *this);
        Bytes hello = readFrame(fd);
        if (hello.size() < uatcp::kHeaderSize) return;
        uatcp::Hello h;
        if (uatcp::decode(std::span<const std::uint8_t>(hello).subspan(uatcp::kHeaderSize), h)) return;
        {
            std::lock_guard l(mu_);
            hellos_.push_back(h);
            helloFrames_.push_back(hello);
        }
        // The Hello is already recorded here, so a test can still inspect it when no answer is
        // sent.
        if (options_.silentHello) return drain(fd);
        if (options_.helloError) return c.send(uatcp::encode(*options_.helloError));
        c.send(uatcp::encode(options_.ack));

        // Keyed by request id, because chunks of different requests may be interleaved.
        std::map<std::uint32_t, Received> partial;
        for (;;) {
            Bytes frame = readFrame(fd);
            if (frame.empty()) return;
            Chunk chunk;
            // A chunk that does not parse ends the connection without an answer.
            if (parseChunk(frame, chunk)) return;
            Received& r = partial[chunk.requestId];
            r.type = chunk.type;
            r.requestId = chunk.requestId;
            r.chunks.push_back(ReceivedChunk{chunk.chunk, chunk.channelId, chunk.tokenId, chunk.sequenceNumber,
                                             chunk.requestId, chunk.asymmetric, frame});
            r.body.insert(r.body.end(), chunk.body.begin(), chunk.body.end());
            if (chunk.chunk == 'C') continue;
            // Moved out before the erase, because `r` refers into the map.
            Received done = std::move(r);
            partial.erase(chunk.requestId);
            if (chunk.chunk == 'A') {
                // An aborted message is recorded but reaches neither the hook nor answer().
                record(done);
                continue;
            }
            // One reader for both steps: the request header starts where the type id ends.
            Reader rd(done.body);
            msg::decodeTypeId(rd, done.typeId);
            msg::RequestHeader header;
            if (!msg::decode(rd, header)) done.requestHandle = header.requestHandle;
            // Recorded before the hook runs, so waitFor() sees a request whose answer is held back
            // or left out. Seeing it there does not mean it was answered.
            record(done);
            if (done.type == uatcp::MessageType::Close) return;  // CloseSecureChannel ends it
            Hook h;
            {
                // The hook is copied under the lock and called without it, so it may call set(),
                // get() or hook() itself.
                std::lock_guard l(mu_);
                h = hook_;
            }
            if (h && h(c, done)) continue;
            answer(c, done);
        }
    }

    Options options_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    // Serves both waitFor() and waitEnded(), hence notify_all at each change.
    std::condition_variable cv_;
    Hook hook_;
    std::map<std::string, DataValue> values_;
    std::vector<Received> received_;
    std::vector<uatcp::Hello> hellos_;
    std::vector<Bytes> helloFrames_;
    int ended_ = 0;
    std::unique_ptr<tarnel::testing::TcpPeer> peer_;  // last: its thread starts once the rest exists
};

// Chooses by type id alone; tokens and session ids are not checked, but tests can inspect them in
// the recorded chunks and bodies. A hook may call this to give the usual answer late. It must run
// without mu_ held, as get() and set() take it.
inline void FakeServer::answer(Conn& c, const Received& r) {
    switch (r.typeId) {
        case msg::OpenSecureChannelRequest::kTypeId: {
            auto req = r.as<msg::OpenSecureChannelRequest>();
            msg::OpenSecureChannelResponse resp;
            // Issue and Renew take the same path, so both hand out a new token id. It is raised
            // before respond() builds the frame.
            c.tokenId += 1;
            resp.securityToken.channelId = c.channelId;
            resp.securityToken.tokenId = c.tokenId;
            resp.securityToken.createdAt = msg::now();
            resp.securityToken.revisedLifetime =
                options_.revisedLifetime ? options_.revisedLifetime : req.requestedLifetime;
            resp.serverNonce = ByteString{std::string()};
            c.respond(r, resp);
            return;
        }
        case msg::CreateSessionRequest::kTypeId: {
            msg::CreateSessionResponse resp;
            resp.sessionId = NodeId::numericId(100, 1);
            // The client puts this token in the header of its later requests.
            resp.authenticationToken.kind = NodeId::Kind::Opaque;
            resp.authenticationToken.text = "token-1";
            resp.revisedSessionTimeout = options_.revisedSessionTimeout;
            resp.serverNonce = ByteString{std::string(32, 'n')};
            resp.serverEndpoints = options_.endpoints;
            resp.maxRequestMessageSize = options_.maxRequestMessageSize;
            c.respond(r, resp);
            return;
        }
        case msg::ActivateSessionRequest::kTypeId: {
            msg::ActivateSessionResponse resp;
            resp.serverNonce = ByteString{std::string(32, 'm')};
            c.respond(r, resp);
            return;
        }
        case msg::ReadRequest::kTypeId: {
            auto req = r.as<msg::ReadRequest>();
            msg::ReadResponse resp;
            // Adds one result per node in request order, since the client pairs results with nodes
            // by position.
            for (const auto& n : req.nodesToRead) {
                // This node and i=2259 are answered before the table is asked, so set() on them
                // does not change what a Read returns.
                if (n.nodeId == NodeId::numericId(2255)) {
                    Variant v;
                    v.type = BuiltinType::String;
                    v.isArray = true;
                    for (const auto& s : options_.namespaces) v.values.push_back(UaString{s});
                    resp.results.push_back(valueOf(v));
                } else if (n.nodeId == NodeId::numericId(2259)) {
                    resp.results.push_back(valueOf(scalar(BuiltinType::Int32, std::int32_t{0})));
                } else if (auto v = get(n.nodeId)) {
                    resp.results.push_back(*v);
                } else {
                    // An unknown node fails alone; the response as a whole still succeeds.
                    DataValue d;
                    d.status = kBadNodeIdUnknown;
                    resp.results.push_back(d);
                }
            }
            c.respond(r, resp);
            return;
        }
        case msg::WriteRequest::kTypeId: {
            auto req = r.as<msg::WriteRequest>();
            msg::WriteResponse resp;
            for (const auto& w : req.nodesToWrite) {
                set(w.nodeId, w.value);
                // 0 is Good. A node not seen before simply gets an entry in the table.
                resp.results.push_back(0);
            }
            c.respond(r, resp);
            return;
        }
        // Only the session ends; the loop in serve() goes on until CloseSecureChannel or a
        // disconnect.
        case msg::CloseSessionRequest::kTypeId:
            c.respond(r, msg::CloseSessionResponse{});
            return;
        // Also reached by a message whose type id did not decode.
        default:
            c.fault(r, kBadServiceUnsupported);
    }
}

}  // namespace tarnel::opcua::testing
