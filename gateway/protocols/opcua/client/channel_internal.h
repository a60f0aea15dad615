// Shared by the secure channel's source files only: the state of its timer
// and background requests, and the test of a bad status code.
#pragma once

#include <chrono>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "protocols/opcua/client/channel.h"

namespace tarnel::opcua {

struct SecureChannel::Background {
    explicit Background(boost::asio::io_context& io) : timer(io) {}
    std::mutex mu;  // guards everything here, the timer included
    boost::asio::steady_timer timer;
    bool stopped = false;
    transport::Clock::time_point retryAt{};   // a background send that found the lock busy
    transport::Clock::time_point renewDue{};  // zero until the channel is open
    bool renewing = false;
    transport::Deadline renewDeadline{};
    std::chrono::milliseconds keepAlive{0};
    ProbeBody probeBody;
    ProbeCheck probeCheck;
    bool probing = false;
    transport::Deadline probeDeadline{};
};

namespace channel_detail {

inline bool isBad(StatusCode code) { return (code & 0x80000000u) != 0; }

}  // namespace channel_detail

}  // namespace tarnel::opcua
