// The channel's reader, run by a watch on the timer service whenever the
// socket is readable: it drains what has come without blocking (handing the
// service back after a budget of bytes), splits it into messages, checks
// each chunk (channel, policy, sequence), assembles the chunks per request
// and hands each response, abort or refusal to the request that waits for
// it. An Error message, a broken protocol, a failed read or the end of the
// stream loses the channel.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "protocols/opcua/client/channel.h"
#include "protocols/opcua/client/messages.h"
#include "protocols/opcua/client/texts.h"
#include "transport/fd_wait.h"
#include "util/gofmt.h"

namespace tarnel::opcua {

using uatcp::MessageType;

namespace {

// The reader hands the timer service back after this many bytes.
constexpr std::size_t kReadBudget = 1 << 20;

}  // namespace

// Moves bytes from the socket to the waiting callers: recv fills frames_, each whole frame goes to
// handleFrame, and the assembler's result reaches its request through complete. An error returned
// by handleFrame ends the whole channel, while trouble with a single request is passed to complete
// and the channel goes on. The pending requests are shared with the senders under mu_, and the
// keys under keysMu_. The result is false once the channel is down and true while reading can go
// on.
bool SecureChannel::onReadable(int fd) {
    {
        std::lock_guard lock(mu_);
        if (down_) return false;
    }
    std::uint8_t buf[65536];
    // A full buffer is 65536 bytes, so one run makes at most 16 full reads before it gives the
    // thread back.
    std::size_t budget = kReadBudget;
    while (budget > 0) {
        // MSG_DONTWAIT keeps this one call from blocking, whatever mode the descriptor is in.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            lose(Error::failure(fmt::format("read tcp {}: EOF", opt_.tcpAddress)), fd);
            return false;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            lose(Error::failure(fmt::format("read tcp {}: {}", opt_.tcpAddress, transport::errnoText(errno))), fd);
            return false;
        }
        frames_.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
        budget -= std::min(budget, static_cast<std::size_t>(n));
        // One read may bring several messages or only part of one, so frames are taken until none
        // is complete; a partial one stays in frames_ for the next read.
        for (;;) {
            std::vector<std::uint8_t> frame;
            bool got = false;
            Error err = frames_.next(frame, got);
            if (!err && got) err = handleFrame(frame);
            if (err) {
                lose(err, fd);
                return false;
            }
            if (!got) break;
        }
        // A short read means the socket was empty at that moment; later bytes make it readable
        // again.
        if (static_cast<std::size_t>(n) < sizeof buf) break;  // drained
    }
    std::lock_guard lock(mu_);
    // Checked again because a callback run from complete, such as a failed renewal, or another
    // thread may have ended the channel meanwhile.
    return !down_;
}

Error SecureChannel::handleFrame(const std::vector<std::uint8_t>& frame) {
    uatcp::Header h;
    if (Error err = uatcp::parseHeader(frame, static_cast<std::uint32_t>(frame.size()), h)) return err;
    std::span<const std::uint8_t> all(frame);
    // An Error message has no chunk headers or protection, so it is decoded before unprotect and
    // parseChunk.
    if (h.type == MessageType::Error) {
        uatcp::ErrorMessage m;
        if (Error err = uatcp::decode(all.subspan(uatcp::kHeaderSize), m)) return msg::malformed("Error message", err);
        return text::serverError(m.error, m.reason);
    }
    if (h.type != MessageType::Message && h.type != MessageType::Open && h.type != MessageType::Close) {
        return Error::failure(fmt::format("opcua: unexpected {} message from the server", uatcp::typeCode(h.type)));
    }
    std::vector<std::uint8_t> plain;
    if (Error err = unprotect(frame, plain)) return err;
    Chunk c;
    // Without security unprotect leaves plain empty, and the frame itself is parsed.
    if (Error err = parseChunk(chunkSecurity_ ? plain : frame, c)) return err;
    std::uint32_t channel = channelId_.load();
    // The id is still 0 while the first OpenSecureChannel answer is on its way, so that answer
    // passes with any channel id.
    if (channel != 0 && c.channelId != channel) {
        return Error::failure(fmt::format("opcua: message for secure channel {} on channel {}", c.channelId, channel));
    }
    if (!chunkSecurity_ && c.type == MessageType::Open &&
        c.asymmetric.policyUri != std::optional<std::string>(kSecurityPolicyNone)) {
        if (!c.asymmetric.policyUri)
            return Error::failure("opcua: the server answered with no security policy (a null policy URI)");
        return Error::failure(fmt::format("opcua: the server answered with security policy {}",
                                          gofmt::quote(*c.asymmetric.policyUri)));
    }
    if (haveSequence_ && !sequenceFollows(lastSequence_, c.sequenceNumber)) {
        return Error::failure(
            fmt::format("opcua: sequence number {} does not follow {}", c.sequenceNumber, lastSequence_));
    }
    // Recorded before the request is looked up, so chunks of an abandoned request count too: if 52
    // is dropped after 51, 53 still follows.
    haveSequence_ = true;
    lastSequence_ = c.sequenceNumber;

    std::string name;
    {
        // The name is copied under the lock because the waiting caller may time out and erase the
        // entry at any moment.
        std::lock_guard lock(mu_);
        auto it = pending_.find(c.requestId);
        if (it != pending_.end()) name = it->second->name;
    }
    if (name.empty()) {
        // Nobody waits any more (the request timed out): drop it.
        assembler_.forget(c.requestId);
        return {};
    }
    Assembler::Result r = assembler_.add(c);
    switch (r.outcome) {
        case Assembler::Outcome::Complete:
            complete(c.requestId, {}, std::move(r.body));
            break;
        case Assembler::Outcome::Aborted:
            complete(c.requestId, text::aborted(name, r.abort.error, r.abort.reason), {});
            break;
        case Assembler::Outcome::TooLarge:
            complete(c.requestId, r.error, {});
            break;
        case Assembler::Outcome::Partial:
        case Assembler::Outcome::Dropped:
            break;
    }
    return {};
}

// Opens a protected chunk into plain. Only the headers are needed first, to check the channel and
// find the token; Open messages take the asymmetric path and need no token keys.
Error SecureChannel::unprotect(const std::vector<std::uint8_t>& frame, std::vector<std::uint8_t>& plain) {
    if (!chunkSecurity_) return {};
    Chunk outer;
    if (Error err = parseChunk(frame, outer)) return err;
    std::uint32_t channel = channelId_.load();
    if (channel != 0 && outer.channelId != channel) {
        return Error::failure(
            fmt::format("opcua: message for secure channel {} on channel {}", outer.channelId, channel));
    }
    // The chunk is opened in place, so work is done on a copy.
    plain = frame;
    if (outer.type == MessageType::Open) return chunkSecurity_->openAsymmetric(plain);
    std::shared_ptr<const security::ChannelKeys> keys;
    {
        std::lock_guard lock(keysMu_);
        // Looked up by the chunk's own token, not tokenId_, since responses under the previous
        // token can still arrive after a renewal. The shared pointer keeps the keys alive if
        // installToken drops them once the lock is released.
        auto it = keys_.find(outer.tokenId);
        if (it != keys_.end()) keys = it->second;
    }
    if (!keys) return Error::failure(fmt::format("opcua: the server used unknown security token {}", outer.tokenId));
    return chunkSecurity_->openSymmetric(plain, keys->server);
}

// Ends one request. The entry is erased under mu_, so a result that comes after a timeout or
// failAll finds nothing and is dropped.
void SecureChannel::complete(std::uint32_t requestId, const Error& err, std::vector<std::uint8_t> body) {
    std::shared_ptr<Pending> p;
    {
        std::lock_guard lock(mu_);
        auto it = pending_.find(requestId);
        if (it == pending_.end()) return;
        p = it->second;
        pending_.erase(it);
        if (!p->onDone) {
            p->done = true;
            p->err = err;
            p->body = std::move(body);
            p->cv.notify_all();
            return;
        }
    }
    // Called without mu_, because renewed and probed can call lose, which locks it again.
    p->onDone(err, std::move(body));
}

}  // namespace tarnel::opcua
