// The part of a Stream that is the same for every non-blocking file
// descriptor: closing, writing everything and reading some, each wait
// bounded by the deadline. TcpStream and SerialStream add opening, the
// wording of their error texts, and how pending input is dropped.
#pragma once

#include <string>
#include <sys/types.h>

#include "transport/stream.h"

namespace tarnel::transport {

class FdStream : public Stream {
public:
    ~FdStream() override;

    Error close() override;
    bool isOpen() const override { return fd_ >= 0; }
    // The open descriptor, -1 when closed: for watching it, not for I/O.
    int descriptor() const { return fd_; }
    Error writeAll(std::span<const std::uint8_t> bytes, Deadline deadline) override;
    ReadResult readSome(std::span<std::uint8_t> bytes, Deadline deadline) override;

protected:
    // An error text in the stream's own form, naming the operation.
    virtual Error failure(const char* op, const std::string& reason) const = 0;
    // What an operation on the closed stream reports.
    virtual const char* closedText() const = 0;
    // One non-blocking write; sockets override it to keep SIGPIPE away.
    virtual ssize_t writeSome(const std::uint8_t* data, std::size_t size);

    int fd_ = -1;
};

}  // namespace tarnel::transport
