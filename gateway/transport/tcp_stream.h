// A TCP connection as a Stream: connect with a deadline, non-blocking I/O
// with deadlines, Nagle off.
#pragma once

#include <string>

#include "transport/fd_stream.h"

namespace tarnel::transport {

class TcpStream final : public FdStream {
public:
    // `address` is host:port; an IPv6 host carries its brackets ([::1]:502).
    explicit TcpStream(std::string address);

    Error open(Deadline deadline) override;
    void discardInput() override;

    const std::string& address() const { return address_; }

private:
    Error failure(const char* op, const std::string& reason) const override;
    const char* closedText() const override { return "use of closed network connection"; }
    ssize_t writeSome(const std::uint8_t* data, std::size_t size) override;

    std::string address_;
};

// Splits host:port; the host loses its brackets. Fails with a text naming
// the address.
Error splitHostPort(const std::string& address, std::string& host, std::string& port);

}  // namespace tarnel::transport
