// Inside the connection object: the link with the two handshakes as its
// greeting, and the state the request interface works on.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "protocols/s7/client/client.h"
#include "protocols/s7/client/data_frame.h"
#include "transport/link.h"

namespace tarnel::s7 {

struct TcpClientHandler::Impl {
    explicit Impl(HandlerSettings s);

    Error connect();
    Error close();
    Error read(std::uint16_t db, std::uint32_t start, std::span<std::uint8_t> into);
    Error write(std::uint16_t db, std::uint32_t start, std::span<const std::uint8_t> from);

    // The handshakes of a new connection; runs under the link's lock.
    Error greet(transport::Stream& s);
    // The next PDU reference; expects the link's lock held.
    std::uint16_t nextRef();
    // The largest PDU our requests may use.
    std::uint16_t limit() const;

    HandlerSettings settings;  // the address always carries its port
    std::uint16_t remoteTsap;
    std::chrono::nanoseconds timeout;
    std::atomic<std::uint16_t> pduLength{0};  // written under the link's lock
    std::uint16_t pduRef = 0;                 // guarded by the link's lock

    // Taken around each call, outside the link's lock: Close and Connect
    // change `shut`, and a request looks at it before it may (re)open the
    // link. The idle timer never takes it.
    std::mutex gate;
    bool shut = true;  // no Connect yet, or Close since the last one

    std::shared_ptr<transport::Link> link;
};

}  // namespace tarnel::s7
