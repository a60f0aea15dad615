// Requests on the secure channel: each gets a request id and a place among
// the pending ones, waits for its turn at the send gate, goes out as chunks
// within the agreed limits, then waits on its own for the reader to hand
// over its response. A write that fails loses the channel.
#include <chrono>

#include <fmt/format.h>

#include "protocols/opcua/client/channel.h"
#include "protocols/opcua/client/texts.h"

namespace tarnel::opcua {

using transport::Clock;
using transport::Deadline;
using uatcp::MessageType;

namespace {

// Carries a request from the caller to the socket and back. The request enters pending_ before it
// is sent, since the answer may arrive before the sender starts to wait. Writing happens under the
// send gate, which also guards sequence_, and the gate is released before the wait, so several
// requests can be outstanding at once. One deadline covers the gate, the write and the wait
// together.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

Error SecureChannel::call(const std::string& name, std::span<const std::uint8_t> body,
                          std::vector<std::uint8_t>& response, std::optional<std::chrono::milliseconds> timeout) {
    return request(MessageType::Message, name, body, response, timeout.value_or(opt_.requestTimeout));
}

Error SecureChannel::request(MessageType type, const std::string& name, std::span<const std::uint8_t> body,
                             std::vector<std::uint8_t>& response, std::chrono::milliseconds timeout) {
    Deadline deadline = transport::deadlineAfter(timeout);
    std::uint32_t id = takeRequestId();
    auto p = std::make_shared<Pending>();
    p->name = name;
    {
        std::lock_guard lock(mu_);
        // Testing down_ and adding the entry under one lock means failAll either sees this request
        // or the request is refused here.
        if (down_) {
            counters_.transport->fetch_add(1);
            return failure_;
        }
        pending_[id] = p;
    }
    Error err;
    {
        SendTurn turn(sendGate_, deadline);
        if (!turn.owns()) {
            err = text::timedOut(name, timeout);
            counters_.timeouts->fetch_add(1);
        } else {
            err = sendLocked(type, body, id, deadline);
        }
    }
    if (err) {
        std::lock_guard lock(mu_);
        // Harmless if the entry is already gone, as when a failed write has called lose and
        // cleared pending_.
        pending_.erase(id);
        return err;
    }
    return waitFor(p, id, deadline, timeout, response);
}

std::uint32_t SecureChannel::takeRequestId() {
    std::uint32_t id = nextRequestId_.fetch_add(1);
    // When the counter wraps round to 0, that value is skipped and the next one, 1, is used.
    if (id == 0) id = nextRequestId_.fetch_add(1);
    return id;
}

// The caller must own the send gate, so messages reach the wire whole and in sequence order.
Error SecureChannel::sendLocked(MessageType type, std::span<const std::uint8_t> body, std::uint32_t requestId,
                                Deadline deadline) {
    {
        std::lock_guard lock(mu_);
        // Checked again because the channel may have gone down while the caller waited for the
        // gate.
        if (down_) {
            counters_.transport->fetch_add(1);
            return failure_;
        }
    }
    std::vector<std::uint8_t> bytes;
    OutgoingMessage m{type, channelId_.load(), tokenId_.load(), requestId, body};
    // The builders advance a copy. If one fails, nothing was sent and sequence_ is unchanged, so
    // the next message leaves no gap in the numbers.
    std::uint32_t sequence = sequence_;
    if (!chunkSecurity_) {
        if (Error err = buildChunks(m, limits_, sequence, bytes)) return err;
    } else if (type == MessageType::Open) {
        if (Error err = chunkSecurity_->buildOpen(m, limits_, sequence, bytes)) return err;
    } else {
        std::shared_ptr<const security::ChannelKeys> keys;
        {
            std::lock_guard lock(keysMu_);
            // Uses the token id already placed in the message, so keys and id match even if a
            // renewal changes tokenId_ now.
            auto it = keys_.find(m.tokenId);
            if (it != keys_.end()) keys = it->second;
        }
        if (!keys) return Error::failure(fmt::format("opcua: no keys for security token {}", m.tokenId));
        if (Error err = chunkSecurity_->buildSymmetric(m, limits_, keys->client, sequence, bytes)) return err;
    }
    sequence_ = sequence;
    lastSend_ = nowNs();
    counters_.requests->fetch_add(1);
    if (Error err = stream_.writeAll(bytes, deadline)) {
        // Part of a chunk may be out: the stream cannot be used any more.
        counters_.transport->fetch_add(1);
        transport::shutdownSocket(stream_.descriptor());
        lose(err);
        return err;
    }
    return {};
}

Error SecureChannel::waitFor(const std::shared_ptr<Pending>& p, std::uint32_t requestId, Deadline deadline,
                             std::chrono::milliseconds timeout, std::vector<std::uint8_t>& response) {
    std::unique_lock lock(mu_);
    // The predicate covers an answer that came before the wait began as well as spurious wakeups.
    if (!p->cv.wait_until(lock, deadline, [&] { return p->done; })) {
        // With the entry gone, handleFrame drops an answer that arrives late.
        pending_.erase(requestId);
        counters_.timeouts->fetch_add(1);
        return text::timedOut(p->name, timeout);
    }
    if (p->err) {
        // Set by lose but not by close or a server's refusal, so only lost channels count as
        // transport failures here.
        if (p->channelLost) counters_.transport->fetch_add(1);
        return p->err;
    }
    response = std::move(p->body);
    return {};
}

}  // namespace tarnel::opcua
