// Renewing the channel's token: at 75% of the lifetime the server granted,
// OpenSecureChannel goes out again as Renew; its answer must be good and
// for this channel, and brings the new token and the next renewal time.
// A renewal that fails loses the channel.
#include "protocols/opcua/client/channel.h"
#include "protocols/opcua/client/channel_internal.h"
#include "protocols/opcua/client/messages.h"
#include "protocols/opcua/client/texts.h"

namespace tarnel::opcua {

using transport::Clock;
using uatcp::MessageType;

void SecureChannel::startRenewal() {
    std::weak_ptr<SecureChannel> weak = weak_from_this();
    std::vector<std::uint8_t> body;
    if (Error err = openRequest(msg::kRenew, body)) {
        lose(err);
        return;
    }
    if (startBackground("OpenSecureChannel renewal", MessageType::Open, std::move(body),
                        [weak](const Error& err, std::vector<std::uint8_t> body) {
                            if (auto self = weak.lock()) self->renewed(err, std::move(body));
                        })) {
        std::lock_guard lock(bg_->mu);
        bg_->renewing = true;
        bg_->renewDeadline = Clock::now() + opt_.requestTimeout;
    }
}

void SecureChannel::renewed(const Error& err, std::vector<std::uint8_t> body) {
    Error failed = err;
    msg::Answer<msg::OpenSecureChannelResponse> answer;
    if (!failed) failed = msg::decodeAnswer(body, answer);
    if (!failed && answer.fault) failed = text::serviceFailed("OpenSecureChannel renewal", answer.fault->header.serviceResult);
    if (!failed && channel_detail::isBad(answer.response.header.serviceResult)) {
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
    if (Error err = installToken(token.tokenId, answer.response.serverNonce)) {
        lose(err);
        return;
    }
    tokenId_ = token.tokenId;
    std::uint32_t lifetime = token.revisedLifetime != 0 ? token.revisedLifetime : opt_.requestedLifetimeMs;
    std::lock_guard lock(bg_->mu);
    bg_->renewing = false;
    bg_->renewDue = Clock::now() + std::chrono::milliseconds(lifetime) * 3 / 4;
    arm();
}

}  // namespace tarnel::opcua
