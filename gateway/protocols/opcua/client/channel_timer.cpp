// The channel's one timer on the timer service, for its background work:
// it is due at the next renewal, keep-alive probe or retry, or when an
// unanswered renewal or probe runs out of time (which loses the channel).
// Background requests never wait for the send gate: one that finds it busy
// is tried again shortly.
#include <algorithm>

#include "protocols/opcua/client/channel.h"
#include "protocols/opcua/client/channel_internal.h"
#include "protocols/opcua/client/texts.h"

namespace tarnel::opcua {

using transport::Clock;
using uatcp::MessageType;

namespace {

// A background request may wait this long for the send lock before the
// timer tries again, and its write is bounded by kBackgroundWrite: the
// timer service must never wait long.
constexpr auto kBackgroundRetry = std::chrono::milliseconds(100);
constexpr auto kBackgroundWrite = std::chrono::seconds(1);

}  // namespace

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
    if (renew) startRenewal();
    if (probe) startProbe(probeBody);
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

void SecureChannel::stopBackground() {
    std::lock_guard lock(bg_->mu);
    bg_->stopped = true;
    bg_->timer.cancel();
    bg_->probeBody = nullptr;
    bg_->probeCheck = nullptr;
}

}  // namespace tarnel::opcua
