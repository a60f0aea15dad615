// The byte stream of one client connection, plain TCP or TLS, with every
// wait bounded by a deadline: a client can hold a connection thread only as
// long as the server's bounds allow.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"

namespace tarnel::http {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable (`events` POLLIN) or writable (POLLOUT), or
// has an error or end of stream to report, or `deadline` passes;
// Clock::time_point::max() waits without limit. On the deadline, ec is
// timed_out.
bool waitFor(int fd, short events, Clock::time_point deadline, boost::system::error_code& ec);

class ConnectionIo {
public:
    virtual ~ConnectionIo();

    int fd() const { return fd_; }
    // What must pass before the first request: the TLS handshake, by
    // `deadline`. False when it failed; then only close() remains.
    virtual bool handshake(Clock::time_point) { return true; }
    // Whether received bytes already wait to be read, so that the socket
    // need not become readable first.
    virtual bool buffered() const { return false; }
    // Some bytes, at least one; eof at the end of the stream.
    virtual std::size_t readSome(void* data, std::size_t size, Clock::time_point deadline,
                                 boost::system::error_code& ec) = 0;
    virtual void writeAll(std::string_view data, Clock::time_point deadline, boost::system::error_code& ec) = 0;
    // Ends the sending side, then reads and drops what the client still
    // sends until it closes or `linger` passes, so that unread request bytes
    // do not turn the close into a reset that could destroy the answer on
    // its way; then closes.
    void close(std::chrono::milliseconds linger);
    // Gives up the descriptor without closing it; the caller closes it.
    int release();

protected:
    explicit ConnectionIo(int fd) : fd_(fd) {}
    virtual void endSending() {}

private:
    int fd_;
};

// A plain TCP connection; takes the descriptor.
std::unique_ptr<ConnectionIo> plainConnection(int fd);

// Closes answered connections in the background, so that whoever answered
// never waits on the client: each is ended on the sending side at once,
// then what its client still sends is read and dropped until the client
// closes or `linger` passes (unread bytes would turn the close into a reset
// that can destroy the answer on its way), then it is closed. At most
// `capacity` wait at once; past that (or when no thread can be had) a
// connection is closed straight away, after dropping what has already
// arrived. One thread, started by the first take(), which the destructor
// ends and joins; what still waits then is closed.
class Closer {
public:
    Closer(std::size_t capacity, std::chrono::milliseconds linger);
    ~Closer();
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;

    // Takes `fd`, a plain TCP socket; returns at once.
    void take(int fd);
    // Connections waiting to be closed.
    std::size_t waiting() const;

private:
    struct Waiting {
        int fd;
        Clock::time_point until;
    };
    // Starts the thread unless it runs; false when it cannot. Expects mu_ held.
    bool started();
    void run();

    const std::size_t capacity_;
    const std::chrono::milliseconds linger_;
    mutable std::mutex mu_;
    std::vector<Waiting> waiting_;  // in the order taken
    bool stopping_ = false;
    int wake_ = -1;                 // an eventfd that interrupts the thread's wait
    std::thread thread_;            // from the first take() on
};

// The server's certificate chain and key; loaded once, shared by every
// TLS connection.
class TlsContext;
// Fails with a text naming the file and OpenSSL's reason.
Error loadTlsContext(const std::string& certFile, const std::string& keyFile, std::shared_ptr<TlsContext>& out);

// A TLS connection on `fd` (taken); handshake() comes first.
std::unique_ptr<ConnectionIo> tlsConnection(int fd, const TlsContext& context);

}  // namespace tarnel::http
