// The byte stream of one client connection, plain TCP or TLS, with every
// wait bounded by a deadline: a client can hold a connection thread only as
// long as the server's bounds allow.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

protected:
    explicit ConnectionIo(int fd) : fd_(fd) {}
    virtual void endSending() {}

private:
    int fd_;
};

// A plain TCP connection; takes the descriptor.
std::unique_ptr<ConnectionIo> plainConnection(int fd);

// The server's certificate chain and key; loaded once, shared by every
// TLS connection.
class TlsContext;
// Fails with a text naming the file and OpenSSL's reason.
Error loadTlsContext(const std::string& certFile, const std::string& keyFile, std::shared_ptr<TlsContext>& out);

// A TLS connection on `fd` (taken); handshake() comes first.
std::unique_ptr<ConnectionIo> tlsConnection(int fd, const TlsContext& context);

}  // namespace tarnel::http
