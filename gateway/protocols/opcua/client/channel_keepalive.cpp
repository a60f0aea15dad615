// The keep-alive: with an interval set, a probe request (its body and the
// check of its answer given by the session) goes out whenever nothing was
// sent for that long. A probe that fails its check loses the channel.
#include "protocols/opcua/client/channel.h"
#include "protocols/opcua/client/channel_internal.h"

namespace tarnel::opcua {

using transport::Clock;
using uatcp::MessageType;

void SecureChannel::startKeepAlive(std::chrono::milliseconds interval, ProbeBody body, ProbeCheck check) {
    std::lock_guard lock(bg_->mu);
    if (bg_->stopped || interval.count() <= 0) return;
    bg_->keepAlive = interval;
    bg_->probeBody = std::move(body);
    bg_->probeCheck = std::move(check);
    arm();
}

void SecureChannel::startProbe(const ProbeBody& probeBody) {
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

}  // namespace tarnel::opcua
