// Our S7 client over ISO-on-TCP (RFC 1006, ISO 8073 class 0): the
// connection object that owns the link, and the request interface the
// driver reads and writes data blocks through.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util/error.h"

namespace tarnel::s7 {

struct HandlerSettings {
    std::string address;  // host:port; IPv6 hosts in brackets
    std::int64_t rack = 0;
    std::int64_t slot = 0;
    // The TCP connect limit, and the one deadline within which each request
    // and its complete reply are exchanged.
    std::chrono::nanoseconds timeout = std::chrono::seconds(10);
    // The link is closed once no exchange has happened for this long.
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(20);
};

// The connection object: TCP, the ISO connection, the S7 communication
// setup and the idle timer.
class TcpClientHandler {
public:
    explicit TcpClientHandler(HandlerSettings settings);
    ~TcpClientHandler();

    // TCP connect, ISO connection request and confirm, setup communication.
    Error Connect();
    // Closes the connection if one is open. A closed handler refuses
    // requests with "Connection to address %s is null" until the next
    // Connect; a link the idle timer closed is opened again by the next
    // request, handshakes included.
    Error Close();

    const HandlerSettings& settings() const;
    // The PDU length the controller agreed to; zero before Connect.
    std::uint16_t pduLength() const;

    struct Impl;
    Impl& impl() { return *impl_; }

    TcpClientHandler(const TcpClientHandler&) = delete;
    TcpClientHandler& operator=(const TcpClientHandler&) = delete;

private:
    std::unique_ptr<Impl> impl_;
};

// Data-block reads and writes. Errors carry the client's texts ("CPU :
// Address out of range", the network layer's texts, ...).
class S7Client {
public:
    virtual ~S7Client() = default;
    // Reads into.size() bytes of data block `db` from byte `start`.
    virtual Error ReadDB(std::uint16_t db, std::uint32_t start, std::span<std::uint8_t> into) = 0;
    // Writes `from` into data block `db` from byte `start`.
    virtual Error WriteDB(std::uint16_t db, std::uint32_t start, std::span<const std::uint8_t> from) = 0;
};

// The request interface bound to `handler`'s connection.
std::shared_ptr<S7Client> NewClient(std::shared_ptr<TcpClientHandler> handler);

}  // namespace tarnel::s7
