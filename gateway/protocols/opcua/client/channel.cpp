#include "protocols/opcua/client/channel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/debug_vars.h"
#include "protocols/opcua/client/messages.h"
#include "protocols/opcua/client/texts.h"
#include "util/gofmt.h"
#include "transport/fd_wait.h"

namespace tarnel::opcua {

using transport::Clock;
using transport::Deadline;
using uatcp::MessageType;

namespace {

// A background request may wait this long for the send lock before the
// timer tries again, and its write is bounded by kBackgroundWrite: the
// timer service must never wait long.
constexpr auto kBackgroundRetry = std::chrono::milliseconds(100);
constexpr auto kBackgroundWrite = std::chrono::seconds(1);
// CloseSecureChannel is sent on a best-effort basis within this time.
constexpr auto kCloseWrite = std::chrono::seconds(1);
// The reader hands the timer service back after this many bytes.
constexpr std::size_t kReadBudget = 1 << 20;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool isBad(StatusCode code) { return (code & 0x80000000u) != 0; }

}  // namespace

bool SendGate::acquire(std::optional<Deadline> deadline) {
    std::unique_lock lock(mu_);
    auto free = [&] { return !held_; };
    if (!deadline) {
        cv_.wait(lock, free);
    } else if (!cv_.wait_until(lock, *deadline, free)) {
        return false;
    }
    held_ = true;
    return true;
}

bool SendGate::tryAcquire() {
    std::lock_guard lock(mu_);
    if (held_) return false;
    held_ = true;
    return true;
}

void SendGate::release() {
    {
        std::lock_guard lock(mu_);
        held_ = false;
    }
    cv_.notify_one();
}

ChannelCounters channelCounters() {
    static ChannelCounters c{&debugvars::gauge("opcua_requests"), &debugvars::gauge("opcua_errors_timeout"),
                             &debugvars::gauge("opcua_errors_transport")};
    return c;
}

struct SecureChannel::Background {
    explicit Background(boost::asio::io_context& io) : timer(io) {}
    std::mutex mu;  // guards everything here, the timer included
    boost::asio::steady_timer timer;
    bool stopped = false;
    Clock::time_point retryAt{};   // a background send that found the lock busy
    Clock::time_point renewDue{};  // zero until the channel is open
    bool renewing = false;
    Deadline renewDeadline{};
    std::chrono::milliseconds keepAlive{0};
    ProbeBody probeBody;
    ProbeCheck probeCheck;
    bool probing = false;
    Deadline probeDeadline{};
};

std::shared_ptr<SecureChannel> SecureChannel::make(ChannelOptions options) {
    return std::shared_ptr<SecureChannel>(new SecureChannel(std::move(options)));
}

SecureChannel::SecureChannel(ChannelOptions options)
    : opt_(std::move(options)),
      counters_(channelCounters()),
      service_(transport::TimerService::shared()),
      stream_(opt_.tcpAddress),
      frames_(opt_.receiveBufferSize),
      assembler_(Assembler::Limits{opt_.maxMessageSize, opt_.maxChunkCount}),
      bg_(std::make_unique<Background>(service_->context())) {}

SecureChannel::~SecureChannel() { close(); }

bool SecureChannel::lost() const {
    std::lock_guard lock(mu_);
    return down_;
}

Error SecureChannel::failure() const {
    std::lock_guard lock(mu_);
    return failure_;
}

SendLimits SecureChannel::sendLimits() const {
    SendTurn turn(sendGate_);
    return limits_;
}

void SecureChannel::limitRequestSize(std::uint32_t maxMessageSize) {
    SendTurn turn(sendGate_);
    if (maxMessageSize != 0 && (limits_.maxMessageSize == 0 || maxMessageSize < limits_.maxMessageSize)) {
        limits_.maxMessageSize = maxMessageSize;
    }
}

Error SecureChannel::open() {
    Deadline connectBy = transport::deadlineAfter(opt_.connectTimeout);
    Error err;
    {
        SendTurn turn(sendGate_);
        err = stream_.open(connectBy);
    }
    if (!err) err = handshake(transport::deadlineAfter(opt_.requestTimeout));
    if (!err) {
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
    limits_.chunkSize = std::min(ack.receiveBufferSize, opt_.sendBufferSize);
    limits_.maxMessageSize = ack.maxMessageSize;
    limits_.maxChunkCount = ack.maxChunkCount;
    // The reader has not started: it sees this once the watch runs.
    frames_.setMaxSize(opt_.receiveBufferSize);
    return {};
}

std::vector<std::uint8_t> SecureChannel::openRequest(std::uint32_t requestType) {
    msg::OpenSecureChannelRequest req;
    req.header.timestamp = msg::now();
    req.header.requestHandle = requestType == msg::kIssue ? 1 : 0;
    req.header.timeoutHint = static_cast<std::uint32_t>(opt_.requestTimeout.count());
    req.clientProtocolVersion = 0;
    req.requestType = requestType;
    req.securityMode = 1;  // None
    req.requestedLifetime = opt_.requestedLifetimeMs;
    return msg::encodeBody(req);
}

Error SecureChannel::openChannel() {
    std::vector<std::uint8_t> body = openRequest(msg::kIssue);
    std::vector<std::uint8_t> response;
    if (Error err = request(MessageType::Open, "OpenSecureChannel", body, response, opt_.requestTimeout)) return err;
    msg::Answer<msg::OpenSecureChannelResponse> answer;
    if (Error err = msg::decodeAnswer(response, answer)) return err;
    if (answer.fault) return text::serviceFailed("OpenSecureChannel", answer.fault->header.serviceResult);
    const auto& res = answer.response;
    if (isBad(res.header.serviceResult)) return text::serviceFailed("OpenSecureChannel", res.header.serviceResult);
    if (res.securityToken.channelId == 0) return Error::failure("opcua: the server opened secure channel 0");
    channelId_ = res.securityToken.channelId;
    tokenId_ = res.securityToken.tokenId;
    std::uint32_t lifetime = res.securityToken.revisedLifetime;
    if (lifetime == 0) lifetime = opt_.requestedLifetimeMs;
    revisedLifetime_ = lifetime;
    {
        std::lock_guard lock(mu_);
        if (down_) return failure_;
        opened_ = true;
    }
    std::lock_guard lock(bg_->mu);
    bg_->renewDue = Clock::now() + std::chrono::milliseconds(lifetime) * 3 / 4;
    arm();
    return {};
}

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
        pending_.erase(id);
        return err;
    }
    return waitFor(p, id, deadline, timeout, response);
}

std::uint32_t SecureChannel::takeRequestId() {
    std::uint32_t id = nextRequestId_.fetch_add(1);
    if (id == 0) id = nextRequestId_.fetch_add(1);
    return id;
}

Error SecureChannel::sendLocked(MessageType type, std::span<const std::uint8_t> body, std::uint32_t requestId,
                                Deadline deadline) {
    {
        std::lock_guard lock(mu_);
        if (down_) {
            counters_.transport->fetch_add(1);
            return failure_;
        }
    }
    std::vector<std::uint8_t> bytes;
    OutgoingMessage m{type, channelId_.load(), tokenId_.load(), requestId, body};
    std::uint32_t sequence = sequence_;
    if (Error err = buildChunks(m, limits_, sequence, bytes)) return err;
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
    if (!p->cv.wait_until(lock, deadline, [&] { return p->done; })) {
        pending_.erase(requestId);
        counters_.timeouts->fetch_add(1);
        return text::timedOut(p->name, timeout);
    }
    if (p->err) {
        if (p->channelLost) counters_.transport->fetch_add(1);
        return p->err;
    }
    response = std::move(p->body);
    return {};
}

bool SecureChannel::onReadable(int fd) {
    {
        std::lock_guard lock(mu_);
        if (down_) return false;
    }
    std::uint8_t buf[65536];
    std::size_t budget = kReadBudget;
    while (budget > 0) {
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
        if (static_cast<std::size_t>(n) < sizeof buf) break;  // drained
    }
    std::lock_guard lock(mu_);
    return !down_;
}

Error SecureChannel::handleFrame(const std::vector<std::uint8_t>& frame) {
    uatcp::Header h;
    if (Error err = uatcp::parseHeader(frame, static_cast<std::uint32_t>(frame.size()), h)) return err;
    std::span<const std::uint8_t> all(frame);
    if (h.type == MessageType::Error) {
        uatcp::ErrorMessage m;
        if (Error err = uatcp::decode(all.subspan(uatcp::kHeaderSize), m)) return msg::malformed("Error message", err);
        return text::serverError(m.error, m.reason);
    }
    if (h.type != MessageType::Message && h.type != MessageType::Open && h.type != MessageType::Close) {
        return Error::failure(fmt::format("opcua: unexpected {} message from the server", uatcp::typeCode(h.type)));
    }
    Chunk c;
    if (Error err = parseChunk(frame, c)) return err;
    std::uint32_t channel = channelId_.load();
    if (channel != 0 && c.channelId != channel) {
        return Error::failure(fmt::format("opcua: message for secure channel {} on channel {}", c.channelId, channel));
    }
    if (c.type == MessageType::Open && c.asymmetric.policyUri != std::optional<std::string>(kSecurityPolicyNone)) {
        if (!c.asymmetric.policyUri)
            return Error::failure("opcua: the server answered with no security policy (a null policy URI)");
        return Error::failure(fmt::format("opcua: the server answered with security policy {}",
                                          gofmt::quote(*c.asymmetric.policyUri)));
    }
    if (haveSequence_ && !sequenceFollows(lastSequence_, c.sequenceNumber)) {
        return Error::failure(
            fmt::format("opcua: sequence number {} does not follow {}", c.sequenceNumber, lastSequence_));
    }
    haveSequence_ = true;
    lastSequence_ = c.sequenceNumber;

    std::string name;
    {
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
    p->onDone(err, std::move(body));
}

void SecureChannel::lose(const Error& err, int shutdownFd) {
    {
        std::lock_guard lock(mu_);
        if (down_) return;
        down_ = true;
        failure_ = err;
    }
    if (shutdownFd >= 0) transport::shutdownSocket(shutdownFd);
    // The owner hears first, so a caller woken below already finds the
    // state changed.
    if (opt_.onLost) opt_.onLost(err);
    failAll(err, true);
    stopBackground();
}

void SecureChannel::failAll(const Error& err, bool channelLost) {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : pending_) {
        if (p->onDone) continue;  // background requests end with the timer
        p->done = true;
        p->err = err;
        p->channelLost = channelLost;
        p->cv.notify_all();
    }
    pending_.clear();
}

void SecureChannel::stopBackground() {
    std::lock_guard lock(bg_->mu);
    bg_->stopped = true;
    bg_->timer.cancel();
    bg_->probeBody = nullptr;
    bg_->probeCheck = nullptr;
}

void SecureChannel::startKeepAlive(std::chrono::milliseconds interval, ProbeBody body, ProbeCheck check) {
    std::lock_guard lock(bg_->mu);
    if (bg_->stopped || interval.count() <= 0) return;
    bg_->keepAlive = interval;
    bg_->probeBody = std::move(body);
    bg_->probeCheck = std::move(check);
    arm();
}

void SecureChannel::arm() {
    Background& b = *bg_;
    if (b.stopped) return;
    Clock::time_point due = Clock::time_point::max();
    if (b.retryAt != Clock::time_point{}) due = std::min(due, b.retryAt);
    if (b.renewing) {
        due = std::min(due, b.renewDeadline);
    } else if (b.renewDue != Clock::time_point{}) {
        due = std::min(due, b.renewDue);
    }
    if (b.probing) {
        due = std::min(due, b.probeDeadline);
    } else if (b.keepAlive.count() > 0) {
        Clock::time_point last{std::chrono::nanoseconds(lastSend_.load())};
        due = std::min(due, last + b.keepAlive);
    }
    if (due == Clock::time_point::max()) return;
    b.timer.expires_at(due);
    b.timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->onTimer();
    });
}

void SecureChannel::onTimer() {
    Clock::time_point now = Clock::now();
    bool renew = false;
    bool probe = false;
    ProbeBody probeBody;
    Error late;
    {
        std::lock_guard lock(bg_->mu);
        Background& b = *bg_;
        if (b.stopped) return;
        b.retryAt = {};
        if (b.renewing && now >= b.renewDeadline) {
            late = text::timedOut("OpenSecureChannel renewal", opt_.requestTimeout);
        } else if (b.probing && now >= b.probeDeadline) {
            late = text::timedOut("keep-alive Read", opt_.requestTimeout);
        }
        if (!late) {
            renew = !b.renewing && b.renewDue != Clock::time_point{} && now >= b.renewDue;
            Clock::time_point last{std::chrono::nanoseconds(lastSend_.load())};
            probe = !b.probing && b.keepAlive.count() > 0 && now >= last + b.keepAlive && b.probeBody;
            if (probe) probeBody = b.probeBody;
        }
    }
    if (late) {
        counters_.timeouts->fetch_add(1);
        SendTurn turn(sendGate_, SendTurn::kTry);
        lose(late, turn.owns() ? stream_.descriptor() : -1);
        return;
    }
    if (renew) {
        std::weak_ptr<SecureChannel> weak = weak_from_this();
        if (startBackground("OpenSecureChannel renewal", MessageType::Open, openRequest(msg::kRenew),
                            [weak](const Error& err, std::vector<std::uint8_t> body) {
                                if (auto self = weak.lock()) self->renewed(err, std::move(body));
                            })) {
            std::lock_guard lock(bg_->mu);
            bg_->renewing = true;
            bg_->renewDeadline = Clock::now() + opt_.requestTimeout;
        }
    }
    if (probe) {
        std::weak_ptr<SecureChannel> weak = weak_from_this();
        if (startBackground("keep-alive Read", MessageType::Message, probeBody(),
                            [weak](const Error& err, std::vector<std::uint8_t> body) {
                                if (auto self = weak.lock()) self->probed(err, std::move(body));
                            })) {
            std::lock_guard lock(bg_->mu);
            bg_->probing = true;
            bg_->probeDeadline = Clock::now() + opt_.requestTimeout;
        }
    }
    std::lock_guard lock(bg_->mu);
    arm();
}

bool SecureChannel::startBackground(const char* name, MessageType type, std::vector<std::uint8_t> body,
                                    std::function<void(const Error&, std::vector<std::uint8_t>)> onDone) {
    std::uint32_t id = takeRequestId();
    auto p = std::make_shared<Pending>();
    p->name = name;
    p->onDone = std::move(onDone);
    {
        std::lock_guard lock(mu_);
        if (down_) return false;
        pending_[id] = p;
    }
    SendTurn turn(sendGate_, SendTurn::kTry);
    Error err = turn.owns() ? sendLocked(type, body, id, transport::deadlineAfter(kBackgroundWrite))
                            : Error::failure("busy");
    if (!err) return true;
    {
        std::lock_guard lock(mu_);
        pending_.erase(id);
    }
    if (!turn.owns()) {
        // A request is being written: try again shortly.
        std::lock_guard lock(bg_->mu);
        bg_->retryAt = Clock::now() + kBackgroundRetry;
    }
    return false;
}

void SecureChannel::renewed(const Error& err, std::vector<std::uint8_t> body) {
    Error failed = err;
    msg::Answer<msg::OpenSecureChannelResponse> answer;
    if (!failed) failed = msg::decodeAnswer(body, answer);
    if (!failed && answer.fault) failed = text::serviceFailed("OpenSecureChannel renewal", answer.fault->header.serviceResult);
    if (!failed && isBad(answer.response.header.serviceResult)) {
        failed = text::serviceFailed("OpenSecureChannel renewal", answer.response.header.serviceResult);
    }
    if (!failed && answer.response.securityToken.channelId != channelId_.load()) {
        failed = Error::failure("opcua: the renewed token belongs to another secure channel");
    }
    if (failed) {
        lose(failed);
        return;
    }
    const auto& token = answer.response.securityToken;
    tokenId_ = token.tokenId;
    std::uint32_t lifetime = token.revisedLifetime != 0 ? token.revisedLifetime : opt_.requestedLifetimeMs;
    revisedLifetime_ = lifetime;
    std::lock_guard lock(bg_->mu);
    bg_->renewing = false;
    bg_->renewDue = Clock::now() + std::chrono::milliseconds(lifetime) * 3 / 4;
    arm();
}

void SecureChannel::probed(const Error& err, std::vector<std::uint8_t> body) {
    Error failed = err;
    ProbeCheck check;
    {
        std::lock_guard lock(bg_->mu);
        bg_->probing = false;
        check = bg_->probeCheck;
    }
    if (!failed && check) failed = check(body);
    if (failed) {
        lose(failed);
        return;
    }
    std::lock_guard lock(bg_->mu);
    arm();
}

void SecureChannel::close() {
    bool wasOpen = false;
    {
        std::lock_guard lock(mu_);
        wasOpen = opened_ && !down_;
        if (!down_) {
            down_ = true;
            failure_ = text::closed();
        }
    }
    failAll(text::closed(), false);
    stopBackground();
    if (wasOpen) {
        // Best effort: the server learns the channel is over.
        SendTurn turn(sendGate_, transport::deadlineAfter(kCloseWrite));
        if (turn.owns()) {
            msg::CloseSecureChannelRequest req;
            req.header.timestamp = msg::now();
            req.header.timeoutHint = static_cast<std::uint32_t>(opt_.requestTimeout.count());
            std::vector<std::uint8_t> body = msg::encodeBody(req);
            std::vector<std::uint8_t> bytes;
            OutgoingMessage m{MessageType::Close, channelId_.load(), tokenId_.load(), takeRequestId(), body};
            if (!buildChunks(m, limits_, sequence_, bytes)) {
                (void)stream_.writeAll(bytes, transport::deadlineAfter(kCloseWrite));
            }
        }
    }
    // Wakes a writer still blocked on the socket; only this thread closes
    // the descriptor, so reading it here races nothing.
    transport::shutdownSocket(stream_.descriptor());
    if (watch_) watch_->stop();
    SendTurn turn(sendGate_);
    stream_.close();
}

}  // namespace tarnel::opcua
