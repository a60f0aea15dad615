/*
 * Does the closing, writing and reading shared by streams on non-blocking descriptors. Writing
 * tries first and waits when the descriptor takes no more, while reading waits first. Both pass
 * the caller's absolute deadline to waitFd, so repeated waits do not add up to more time. fd_ is
 * the shared state: -1 means closed, and each operation checks it before use.
 */
#include "transport/fd_stream.h"

#include <cerrno>
#include <unistd.h>

#include "transport/fd_wait.h"

namespace tarnel::transport {

FdStream::~FdStream() {
    // Calls the system directly, because close() may need failure(), whose override is gone once
    // the derived part is destroyed.
    if (fd_ >= 0) ::close(fd_);
}

Error FdStream::close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    // Cleared even when the close failed, so that the number is not closed again after the system
    // may have given it to another file.
    fd_ = -1;
    if (rc != 0) return failure("close", errnoText(errno));
    return {};
}

ssize_t FdStream::writeSome(const std::uint8_t* data, std::size_t size) { return ::write(fd_, data, size); }

Error FdStream::writeAll(std::span<const std::uint8_t> bytes, Deadline deadline) {
    if (fd_ < 0) return failure("write", closedText());
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part: if 4 of 10 bytes go out, the next one starts at byte 4 with
        // 6 left.
        ssize_t n = writeSome(bytes.data() + done, bytes.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return failure("write", errnoText(errno));
        WaitResult w = waitFd(fd_, true, deadline);
        if (w == WaitResult::TimedOut) return failure("write", "i/o timeout");
        if (w == WaitResult::Failed) return failure("write", errnoText(errno));
    }
    return {};
}

ReadResult FdStream::readSome(std::span<std::uint8_t> bytes, Deadline deadline) {
    if (fd_ < 0) return {0, ReadEnd::Failed, failure("read", closedText())};
    for (;;) {
        // The reply is rarely there yet: wait first, then read.
        WaitResult w = waitFd(fd_, false, deadline);
        if (w == WaitResult::TimedOut) return {0, ReadEnd::TimedOut, failure("read", "i/o timeout")};
        if (w == WaitResult::Failed) return {0, ReadEnd::Failed, failure("read", errnoText(errno))};
        ssize_t n = ::read(fd_, bytes.data(), bytes.size());
        if (n > 0) return {static_cast<std::size_t>(n), ReadEnd::Data, {}};
        // The peer closed, or a hung-up line (a pseudo-terminal whose other
        // end went away) polls readable and reads nothing.
        if (n == 0) return {0, ReadEnd::Closed, failure("read", "EOF")};
        // Readiness can be gone by the time of the read, so this goes back to waiting instead of
        // failing.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return {0, ReadEnd::Failed, failure("read", errnoText(errno))};
    }
}

}  // namespace tarnel::transport
