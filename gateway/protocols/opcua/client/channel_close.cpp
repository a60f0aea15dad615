// The end of a channel. Lost: the socket failed or closed, the server sent
// an Error message or broke the protocol, or a background request failed;
// every waiting request fails with that text and the owner hears of it.
// Closed: the owner ended it; CloseSecureChannel goes out on a best-effort
// basis and waiting requests fail with "opcua: client closed".
#include "protocols/opcua/client/channel.h"
#include "protocols/opcua/client/messages.h"
#include "protocols/opcua/client/texts.h"

namespace tarnel::opcua {

using uatcp::MessageType;

namespace {

// CloseSecureChannel is sent on a best-effort basis within this time.
constexpr auto kCloseWrite = std::chrono::seconds(1);

}  // namespace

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
