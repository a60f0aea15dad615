#include "transport/serial_stream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fmt/format.h>
#include <unistd.h>

#include "transport/fd_wait.h"

namespace tarnel::transport {

namespace {

// Pseudo-terminal slaves have the major numbers 136 to 143.
bool isPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

}  // namespace

SerialStream::SerialStream(SerialConfig cfg) : cfg_(std::move(cfg)) {}

SerialStream::~SerialStream() { close(); }

Error SerialStream::failure(const char* op, const char* reason) const {
    return Error::failure(fmt::format("{} {}: {}", op, cfg_.device, reason));
}

Error SerialStream::open(Deadline) {
    close();
    // Settings first: a port is never touched with settings it cannot take.
    termios tio{};
    if (Error err = makeTermios(cfg_, tio)) return err;
    int fd = ::open(cfg_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failure("open", errnoText(errno));
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        int err = errno;
        // A pseudo-terminal has no line to carry parity, and some kernels
        // refuse the parity bits on it; everything else still applies.
        if (err == EINVAL && isPseudoTerminal(fd)) {
            termios plain = tio;
            plain.c_cflag &= ~(PARENB | PARODD);
            plain.c_iflag &= ~INPCK;
            if (::tcsetattr(fd, TCSANOW, &plain) == 0) err = 0;
        }
        if (err != 0) {
            Error e = failure("configure", errnoText(err));
            ::close(fd);
            return e;
        }
    }
    ::tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    return {};
}

Error SerialStream::close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return failure("close", errnoText(errno));
    return {};
}

Error SerialStream::writeAll(std::span<const std::uint8_t> bytes, Deadline deadline) {
    if (fd_ < 0) return failure("write", "file already closed");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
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

ReadResult SerialStream::readSome(std::span<std::uint8_t> bytes, Deadline deadline) {
    if (fd_ < 0) return {0, ReadEnd::Failed, failure("read", "file already closed")};
    for (;;) {
        WaitResult w = waitFd(fd_, false, deadline);
        if (w == WaitResult::TimedOut) return {0, ReadEnd::TimedOut, failure("read", "i/o timeout")};
        if (w == WaitResult::Failed) return {0, ReadEnd::Failed, failure("read", errnoText(errno))};
        ssize_t n = ::read(fd_, bytes.data(), bytes.size());
        if (n > 0) return {static_cast<std::size_t>(n), ReadEnd::Data, {}};
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // A hung-up line (a pseudo-terminal whose other end went away) polls
        // readable and reads nothing or fails with EIO.
        if (n == 0) return {0, ReadEnd::Closed, failure("read", "EOF")};
        return {0, ReadEnd::Failed, failure("read", errnoText(errno))};
    }
}

void SerialStream::discardInput() {
    if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
}

}  // namespace tarnel::transport
