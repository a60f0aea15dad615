// A TCP connection as a Stream: connect with a deadline, non-blocking I/O
// with deadlines, Nagle off.
#pragma once

#include <string>

#include "transport/stream.h"

namespace tarnel::transport {

class TcpStream final : public Stream {
public:
    // `address` is host:port; an IPv6 host carries its brackets ([::1]:502).
    explicit TcpStream(std::string address);
    ~TcpStream() override;

    Error open(Deadline deadline) override;
    Error close() override;
    bool isOpen() const override { return fd_ >= 0; }
    Error writeAll(std::span<const std::uint8_t> bytes, Deadline deadline) override;
    ReadResult readSome(std::span<std::uint8_t> bytes, Deadline deadline) override;
    void discardInput() override;

    const std::string& address() const { return address_; }

private:
    Error failure(const char* op, const std::string& reason) const;

    std::string address_;
    int fd_ = -1;
};

// Splits host:port; the host loses its brackets. Fails with a text naming
// the address.
Error splitHostPort(const std::string& address, std::string& host, std::string& port);

}  // namespace tarnel::transport
