// Opening a secure channel: the TCP connection, the Hello/Acknowledge
// handshake read straight from the socket, the reader's watch, and
// OpenSecureChannel (Issue), whose request renewal sends again as Renew.
#include <algorithm>

#include <fmt/format.h>

#include "protocols/opcua/client/channel.h"
#include "protocols/opcua/client/channel_internal.h"
#include "protocols/opcua/client/messages.h"
#include "protocols/opcua/client/security/secure_random.h"
#include "protocols/opcua/client/texts.h"

namespace tarnel::opcua {

using transport::Clock;
using transport::Deadline;
using uatcp::MessageType;

// Brings a channel from nothing to usable in strict order, each step running only if the one
// before succeeded. The handshake reads its reply straight off the socket, so it must finish
// before the watch starts. OpenSecureChannel goes through request() and gets its answer from
// onReadable, so it needs the watch running. The token's keys and the first renewal time are set
// last, and renewals later reuse openRequest and installToken. A failure at any step ends in
// close().
Error SecureChannel::open() {
    Deadline connectBy = transport::deadlineAfter(opt_.connectTimeout);
    Error err;
    {
        // The turn ends with this block, since handshake takes its own.
        SendTurn turn(sendGate_);
        err = stream_.open(connectBy);
    }
    if (!err) err = handshake(transport::deadlineAfter(opt_.requestTimeout));
    if (!err) {
        // A weak pointer, so the watch's callback does not keep the channel alive; once the
        // channel is gone the callback answers false, as onReadable does for a lost one.
        std::weak_ptr<SecureChannel> weak = weak_from_this();
        err = transport::ReadWatch::start(
            service_, stream_.descriptor(),
            [weak](int fd) {
                auto self = weak.lock();
                return self ? self->onReadable(fd) : false;
            },
            watch_);
    }
    if (!err) err = openChannel();
    // opened_ is still false on this path, so close() tears down without sending
    // CloseSecureChannel.
    if (err) close();
    return err;
}

Error SecureChannel::handshake(Deadline deadline) {
    SendTurn turn(sendGate_);
    uatcp::Hello hello{0, opt_.receiveBufferSize, opt_.sendBufferSize, opt_.maxMessageSize, opt_.maxChunkCount,
                       opt_.endpointUrl};
    if (Error err = stream_.writeAll(uatcp::encode(hello), deadline)) return err;

    // Exactly one message: its header, then the rest, so nothing that
    // follows is taken from the reader.
    std::vector<std::uint8_t> frame(uatcp::kHeaderSize);
    uatcp::Header header;
    std::size_t got = 0;
    // Each read asks for no more than the frame still lacks. With an 8-byte header and a 28-byte
    // reply, reads of 3 and 5 bytes complete the header, the frame grows to 28, and the next reads
    // fetch the other 20. A message that is only a header leaves the loop at once with an empty
    // body.
    for (;;) {
        transport::ReadResult r = stream_.readSome(std::span(frame).subspan(got), deadline);
        if (r.end == transport::ReadEnd::TimedOut) return text::timedOut("Hello", opt_.requestTimeout);
        if (r.end != transport::ReadEnd::Data) return r.err;
        got += r.got;
        if (got < frame.size()) continue;
        if (got == uatcp::kHeaderSize) {
            if (Error err = uatcp::parseHeader(frame, opt_.receiveBufferSize, header)) return err;
            frame.resize(header.size);
            if (got < frame.size()) continue;
        }
        break;
    }
    std::span<const std::uint8_t> body = std::span<const std::uint8_t>(frame).subspan(uatcp::kHeaderSize);
    if (header.type == MessageType::Error) {
        uatcp::ErrorMessage m;
        if (Error err = uatcp::decode(body, m)) return msg::malformed("Error message", err);
        return text::serverError(m.error, m.reason);
    }
    if (header.type != MessageType::Acknowledge) {
        return Error::failure(
            fmt::format("opcua: expected an Acknowledge message, got {}", uatcp::typeCode(header.type)));
    }
    uatcp::Acknowledge ack;
    if (Error err = uatcp::decode(body, ack)) return msg::malformed("Acknowledge message", err);
    if (ack.receiveBufferSize < uatcp::kMinBufferSize) return text::badBufferSize("receive", ack.receiveBufferSize);
    if (ack.sendBufferSize < uatcp::kMinBufferSize) return text::badBufferSize("send", ack.sendBufferSize);
    // A chunk must fit both what the server can receive and what this side agreed to send: with
    // 8192 from the server and 65536 here, chunks are at most 8192 bytes.
    limits_.chunkSize = std::min(ack.receiveBufferSize, opt_.sendBufferSize);
    limits_.maxMessageSize = ack.maxMessageSize;
    limits_.maxChunkCount = ack.maxChunkCount;
    // The reader has not started: it sees this once the watch runs.
    frames_.setMaxSize(opt_.receiveBufferSize);
    return {};
}

// Builds the body for both Issue and Renew. With security on, each call makes a fresh nonce and
// replaces openNonce_, so the answer given to installToken must belong to the latest request.
Error SecureChannel::openRequest(std::uint32_t requestType, std::vector<std::uint8_t>& out) {
    msg::OpenSecureChannelRequest req;
    req.header.timestamp = msg::now();
    req.header.requestHandle = requestType == msg::kIssue ? 1 : 0;
    req.header.timeoutHint = static_cast<std::uint32_t>(opt_.requestTimeout.count());
    req.clientProtocolVersion = 0;
    req.requestType = requestType;
    req.securityMode = 1;  // None
    req.requestedLifetime = opt_.requestedLifetimeMs;
    if (opt_.security) {
        std::vector<std::uint8_t> nonce;
        if (Error err = security::makeNonce(*opt_.security->policy, nonce)) return err;
        req.securityMode = static_cast<std::uint32_t>(opt_.security->mode);
        req.clientNonce = ByteString{std::string(nonce.begin(), nonce.end())};
        // The request already holds its own copy of the nonce, so the original can be moved;
        // installToken reads it under the same lock.
        std::lock_guard lock(keysMu_);
        openNonce_ = std::move(nonce);
    }
    out = msg::encodeBody(req);
    return {};
}

// Derives the keys for a token from the saved client nonce and the server's, and files them under
// the token id. Without security it does nothing and keys_ stays as it was.
Error SecureChannel::installToken(std::uint32_t tokenId, const ByteString& serverNonce) {
    if (!opt_.security) return {};
    const auto& policy = *opt_.security->policy;
    // A null nonce counts as an empty one, so it passes the length test only where the policy's
    // nonce length is 0.
    const std::string& theirs = serverNonce.value ? *serverNonce.value : std::string();
    if (theirs.size() != policy.nonceLength) {
        return Error::failure(fmt::format("opcua: the server nonce has {} bytes, policy {} asks for {}", theirs.size(),
                                          policy.shortName, policy.nonceLength));
    }
    std::lock_guard lock(keysMu_);
    auto keys = std::make_shared<security::ChannelKeys>();
    std::span<const std::uint8_t> serverBytes(reinterpret_cast<const std::uint8_t*>(theirs.data()), theirs.size());
    // Derivation comes before any change to keys_, so a failure leaves the present keys in place.
    if (Error err = security::deriveChannelKeys(policy, openNonce_, serverBytes, *keys)) return err;
    // Keep the token before this one for responses already under way.
    while (keys_.size() > 1) keys_.erase(keys_.begin());
    // At most one older entry is left here, and it goes too if the server has used the same id
    // again. With two tokens held and a third arriving, one is dropped and two remain.
    if (!keys_.empty() && keys_.begin()->first == tokenId) keys_.clear();
    keys_[tokenId] = std::move(keys);
    return {};
}

Error SecureChannel::openChannel() {
    std::vector<std::uint8_t> body;
    if (Error err = openRequest(msg::kIssue, body)) return err;
    std::vector<std::uint8_t> response;
    // Blocks until the reader hands over the answer or the request timeout passes.
    if (Error err = request(MessageType::Open, "OpenSecureChannel", body, response, opt_.requestTimeout)) return err;
    msg::Answer<msg::OpenSecureChannelResponse> answer;
    if (Error err = msg::decodeAnswer(response, answer)) return err;
    if (answer.fault) return text::serviceFailed("OpenSecureChannel", answer.fault->header.serviceResult);
    const auto& res = answer.response;
    if (channel_detail::isBad(res.header.serviceResult)) {
        return text::serviceFailed("OpenSecureChannel", res.header.serviceResult);
    }
    // Zero is refused because channelId_ uses it for "not known yet", and the reader skips its
    // channel check while it is zero.
    if (res.securityToken.channelId == 0) return Error::failure("opcua: the server opened secure channel 0");
    channelId_ = res.securityToken.channelId;
    // The keys go in before tokenId_ changes: sendLocked looks up keys by tokenId_ and would fail
    // if it saw the new id first.
    if (Error err = installToken(res.securityToken.tokenId, res.serverNonce)) return err;
    tokenId_ = res.securityToken.tokenId;
    std::uint32_t lifetime = res.securityToken.revisedLifetime;
    if (lifetime == 0) lifetime = opt_.requestedLifetimeMs;
    {
        std::lock_guard lock(mu_);
        // The channel can be lost between the answer and this point. Testing down_ and setting
        // opened_ under one lock keeps a dead channel from being marked open.
        if (down_) return failure_;
        opened_ = true;
    }
    std::lock_guard lock(bg_->mu);
    // Three quarters of the lifetime: 3600000 ms gives a renewal after 2700000 ms, or 45 minutes.
    bg_->renewDue = Clock::now() + std::chrono::milliseconds(lifetime) * 3 / 4;
    arm();
    return {};
}

}  // namespace tarnel::opcua
