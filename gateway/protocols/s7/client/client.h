// Our S7 client over ISO-on-TCP (RFC 1006, ISO 8073 class 0): the one
// object per controller connection, through which the driver opens and
// closes the connection and reads and writes data blocks.
//
// The client is a single class because one connection is one piece of
// state. What divides it lies outside: the transport's Link owns the TCP
// stream, closes it when idle, reopens it on the next exchange and runs
// the client's greeting (ISO connection, then setup communication) on every
// new stream; the handshakes and the data-block jobs on an open stream are
// functions (session.h), and so are the frame encodings and reply checks
// beneath them. The class holds what those share between two exchanges:
// the agreed PDU length, the PDU reference and whether Close came last.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "protocols/s7/client/data_frame.h"
#include "transport/function_ref.h"
#include "transport/link.h"
#include "util/error.h"

namespace tarnel::s7 {

struct ClientSettings {
    std::string address;  // host:port; IPv6 hosts in brackets
    std::int64_t rack = 0;
    std::int64_t slot = 0;
    // The TCP connect limit, and the one deadline within which each request
    // and its complete reply are exchanged.
    std::chrono::nanoseconds timeout = std::chrono::seconds(10);
    // The link is closed once no exchange has happened for this long.
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(20);
};

// Errors carry the client's texts ("CPU : Address out of range", the
// network layer's texts, ...).
class S7Client final {
public:
    explicit S7Client(ClientSettings settings);

    // TCP connect, ISO connection request and confirm, setup communication.
    Error Connect();
    // Closes the connection if one is open. A closed client refuses
    // requests with "Connection to address %s is null" until the next
    // Connect; a link the idle timer closed is opened again by the next
    // request, handshakes included.
    Error Close();

    // Reads into.size() bytes of data block `db` from byte `start`.
    Error ReadDB(std::uint16_t db, std::uint32_t start, std::span<std::uint8_t> into);
    // Writes `from` into data block `db` from byte `start`.
    Error WriteDB(std::uint16_t db, std::uint32_t start, std::span<const std::uint8_t> from);

    // Jobs of several items (1 to wire::kMaxJobItems, within the PDU
    // length): the return value is the job's own failure, refused[i] item
    // i's refusal by the controller (session.h). A job of one item is
    // ReadDB's or WriteDB's exchange, texts included.
    Error ReadItems(std::span<const wire::DbArea> areas, std::span<const std::span<std::uint8_t>> into,
                    std::span<Error> refused);
    Error WriteItems(std::span<const wire::DbArea> areas, std::span<const std::span<const std::uint8_t>> from,
                     std::span<Error> refused);

    // The PDU length a job may use now: the agreed one, at most the
    // proposed 480.
    std::uint16_t jobLength() const { return limit(); }

    // The settings in force; the address always carries its port.
    const ClientSettings& settings() const { return settings_; }
    // The PDU length the controller agreed to; zero before Connect.
    std::uint16_t pduLength() const { return pduLength_.load(); }

    S7Client(const S7Client&) = delete;
    S7Client& operator=(const S7Client&) = delete;

private:
    // The handshakes of a new connection; runs under the link's lock.
    Error greet(transport::Stream& s);
    // The next PDU reference; expects the link's lock held.
    std::uint16_t nextRef();
    // The largest PDU our requests may use.
    std::uint16_t limit() const;

    // A job on the open stream, given the PDU reference to use and the
    // length in force.
    using Job = transport::FunctionRef<Error(transport::Stream&, std::uint16_t pduRef, std::uint16_t pduLength)>;
    // Runs `job` for `area` once the area is valid, the client not closed,
    // and the job `fits` the length last agreed; each refusal comes before
    // anything is sent or the link is reopened.
    Error run(const wire::DbArea& area, bool (*fits)(std::size_t, std::uint16_t), Job job);
    // The same for a job of several areas; `fits` gives the refusal of a job
    // too large for a length.
    Error runItems(std::span<const wire::DbArea> areas, transport::FunctionRef<Error(std::uint16_t)> fits, Job job);

    ClientSettings settings_;
    std::uint16_t remoteTsap_;
    std::chrono::nanoseconds timeout_;
    std::atomic<std::uint16_t> pduLength_{0};  // written under the link's lock
    std::uint16_t pduRef_ = 0;                 // guarded by the link's lock

    // Taken around each call, outside the link's lock: Close and Connect
    // change `shut_`, and a request looks at it before it may (re)open the
    // link. The idle timer never takes it.
    std::mutex gate_;
    bool shut_ = true;  // no Connect yet, or Close since the last one

    std::shared_ptr<transport::Link> link_;
};

}  // namespace tarnel::s7
