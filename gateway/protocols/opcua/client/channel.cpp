// The secure channel's common ground: the send gate every writer takes its
// turn at, the counters, making a channel, its state as its owner reads it
// and the session's limit on requests. Each job has a file of its own: opening
// (channel_open.cpp), sending requests (channel_send.cpp), the reader
// (channel_reader.cpp), the timer with renewal and keep-alive
// (channel_timer.cpp, channel_renewal.cpp, channel_keepalive.cpp) and the
// end of the channel (channel_close.cpp).
#include "protocols/opcua/client/channel.h"

#include "core/debug_vars.h"
#include "protocols/opcua/client/channel_internal.h"

namespace tarnel::opcua {

using transport::Deadline;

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
      bg_(std::make_unique<Background>(service_->context())) {
    if (opt_.security) chunkSecurity_ = std::make_unique<ChunkSecurity>(opt_.security);
}

SecureChannel::~SecureChannel() { close(); }

bool SecureChannel::lost() const {
    std::lock_guard lock(mu_);
    return down_;
}

void SecureChannel::limitRequestSize(std::uint32_t maxMessageSize) {
    SendTurn turn(sendGate_);
    if (maxMessageSize != 0 && (limits_.maxMessageSize == 0 || maxMessageSize < limits_.maxMessageSize)) {
        limits_.maxMessageSize = maxMessageSize;
    }
}

}  // namespace tarnel::opcua
